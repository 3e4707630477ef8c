/*
 * Runs HTTP exchanges over libcurl, one easy handle per request on the wire. perform loops over
 * the hops of a redirect chain: transfer sets up a request, run_transfer drives it on a multi
 * handle, and curl's callbacks fill the shared Transfer with head and body. A redirect to be
 * followed is cut off at its head, and redirected builds the next request from it. A callback that
 * refuses data leaves its reason in Transfer, which becomes the cause of the TransportError. fetch
 * runs the same blocking loop on a thread of its own and hands the result back to a coroutine.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/text.hpp"

namespace pelko::http_client {

using Clock = std::chrono::steady_clock;

// A transfer on its own multi handle, so that it can wait on its socket and be woken from
// another thread; registered with the caller's Abort while it runs.
class Running {
 public:
  // An abort made before this registration finds nothing to wake, but its flag is seen by the
  // first check in run_transfer.
  Running(CURL* easy, std::shared_ptr<Abort> abort)
      : multi_(curl_multi_init()), easy_(easy), abort_(std::move(abort)) {
    if (!multi_) throw std::bad_alloc();
    curl_multi_add_handle(multi_, easy_);
    if (abort_) {
      std::lock_guard lock(abort_->mutex_);
      abort_->waiting_ = multi_;
    }
  }
  // The handle is withdrawn under the Abort's mutex before it is destroyed. abort() wakes it under
  // the same mutex, so it cannot reach a multi handle that is already freed. The easy handle is
  // detached but stays the caller's to free.
  ~Running() {
    if (abort_) {
      std::lock_guard lock(abort_->mutex_);
      abort_->waiting_ = nullptr;
    }
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  static void wake(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

  bool aborted() const { return abort_ && abort_->aborted(); }

  // One round of work; false once the transfer has ended, with its outcome in `code`.
  bool step(CURLcode& code) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      return false;
    }
    if (running) return true;
    int left = 0;
    // curl reports a transfer's result through this queue, not through curl_multi_perform, so the
    // queue is read once nothing is running any more.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) code = msg->data.result;
    return false;
  }

  // Until the socket has something, curl's own timers are due, `most` has passed or an
  // abort wakes it.
  void wait(std::chrono::milliseconds most) {
    // A wake-up sent before the poll begins makes it return at once, so an abort that falls
    // between the check and this wait is not missed.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(most.count()), nullptr);
  }

 private:
  CURLM* multi_;
  CURL* easy_;
  std::shared_ptr<Abort> abort_;
};

// The flag is set before the wake-up, so the woken loop finds it. With no transfer registered the
// flag alone remains, and a transfer started later with this Abort stops at its first check.
void Abort::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  if (waiting_) Running::wake(waiting_);
}

bool Abort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

namespace {

// The overloads let one deleter serve four kinds of curl object; the char* one is for strings that
// curl itself allocated.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using List = std::unique_ptr<curl_slist, CurlFree>;
using Url = std::unique_ptr<CURLU, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

void global_init() {
  // Several fetch threads may arrive here together; call_once makes the later ones wait until the
  // first has finished the initialisation.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Header lines are bytes, not necessarily UTF-8: only blanks and tabs are trimmed.
std::string trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// "HTTP/1.1 404 Not Found", "HTTP/2 404": the code and the phrase, when there is one.
std::optional<std::pair<int, std::string>> status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  auto space = line.find(' ');
  // The shortest accepted line ends right after the code: "HTTP/2 404" has its space at 6 and 10
  // characters, just 6 + 4. The phrase is then empty and comes from the table.
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  std::string_view code = line.substr(space + 1, 3);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  std::string reason = trim_blanks(line.substr(space + 4));
  if (reason.empty()) reason = reason_phrase(status);
  return std::pair{status, std::move(reason)};
}

// A head that a client following redirects goes on from.
bool is_redirect(const Head& h) {
  // Other 3xx codes, such as 304, and a redirect code without a Location are ordinary answers for
  // the caller.
  bool moved =
      h.status == 301 || h.status == 302 || h.status == 303 || h.status == 307 || h.status == 308;
  return moved && h.header("location");
}

// What the callbacks of one curl transfer share.
struct Transfer {
  // Held by reference: the caller's options must outlive the transfer.
  const Options& options;
  bool may_follow;  // a redirect head ends the transfer without the caller seeing it
  Response response{};
  bool head_done = false;
  bool stopped_at_head = false;
  bool cancelled = false;
  std::optional<std::string> refusal{};  // this client's own reason for cutting the body
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total{};
  // Starting at construction makes the stall limit cover connecting and the wait for the first
  // header too.
  Clock::time_point last_byte = Clock::now();

  // false stops the transfer.
  bool end_of_head() {
    // head_done stays false, so the final head that follows a 103, for example, is still read.
    if (response.status >= 100 && response.status < 200) return true;  // an interim head
    head_done = true;
    total = response.content_length();
    // The redirect test comes first, so on_head is not asked about a head that will be followed.
    // When on_head itself returns false, transfer still hands the head back as a normal response.
    if ((may_follow && is_redirect(response)) || (options.on_head && !options.on_head(response))) {
      stopped_at_head = true;
      return false;
    }
    return true;
  }

  bool header_line(std::string_view raw) {
    last_byte = Clock::now();
    // Trailers count as activity for the stall limit, but do not alter the headers that the caller
    // was shown.
    if (head_done) return true;  // trailers
    std::string_view line = strip_line_end(raw);
    if (auto status = status_line(line)) {
      response.status = status->first;
      response.reason = std::move(status->second);
      // Each status line starts a new head, so headers of an interim answer do not mix with those
      // of the final one.
      response.headers.clear();
      return true;
    }
    if (line.empty()) return end_of_head();
    if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
      response.headers.back().value += " " + trim_blanks(line);  // an obsolete folded line
      return true;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      response.headers.push_back(
          {std::string(line.substr(0, colon)), trim_blanks(line.substr(colon + 1))});
    return true;
  }

  bool body_chunk(std::string_view chunk) {
    last_byte = Clock::now();
    received += chunk.size();
    // The limit is tested before the chunk is passed on. With a limit of 10, chunks of 6 and 5
    // bytes make 11: the second is refused and the sink has seen 6 bytes. Exactly 10 is accepted.
    if (options.max_body && received > *options.max_body) {
      refusal = fmt::format("réponse de plus de {} octets", *options.max_body);
      return false;
    }
    if (options.sink) {
      if (!options.sink(chunk)) {
        cancelled = true;
        refusal = "transfert annulé";
        return false;
      }
    } else {
      response.body.append(chunk);
    }
    // total is empty when the head gave no usable Content-Length.
    if (options.progress) options.progress(received, total);
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Returning fewer bytes than were offered makes curl end the transfer with CURLE_WRITE_ERROR;
  // on_body relies on the same rule.
  return t.header_line({data, size * count}) ? size * count : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  return t.body_chunk({data, size * count}) ? size * count : 0;
}

std::string describe(const Request& r) { return fmt::format("{} {}", r.method, r.url); }

// The caller's headers, less curl's own defaults that nobody asked for.
List header_list(const Request& request) {
  // The list is a raw pointer until the end, so `add` must free it before throwing. A failed
  // append leaves the old list intact, hence the separate `grown`.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
      curl_slist_free_all(list);
      throw std::bad_alloc();
    }
    list = grown;
  };
  // "Name:" would remove the header: an empty value is written "Name;".
  for (const auto& h : request.headers)
    add(h.value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, h.value));
  add("Expect:");
  if (!find_header(request.headers, "accept")) add("Accept:");
  if (request.body && !find_header(request.headers, "content-type")) add("Content-Type:");
  return List(list);
}

void set_method(CURL* h, const Request& request) {
  // curl does not copy the body, so the request must live until the transfer ends. The explicit
  // size lets bodies with zero bytes go out whole. A PUT with a body uses the POST machinery with
  // its method name replaced.
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // NOBODY also tells curl not to wait for a body, which a custom method name alone would not
    // do.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

long as_ms(std::chrono::milliseconds d) {
  // Zero would mean no limit or curl's default, so a deadline already 5 ms past (-5) becomes 1 ms
  // and times out almost at once.
  return static_cast<long>(std::max<long long>(d.count(), 1));
}

void set_limits(CURL* h, const Options& options, std::optional<Clock::time_point> deadline) {
  if (options.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, as_ms(*options.connect_timeout));
  if (deadline) {
    // Each hop gets what is left of the shared deadline: with 10 s in total and 4 s spent, the
    // next one has about 6000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, as_ms(left));
  }
  if (options.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(options.low_speed->bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.low_speed->period.count()));
  }
}

std::string stall_text(std::chrono::milliseconds limit) {
  // The format drops needless zeros: 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
  return fmt::format("aucun octet reçu pendant {:g} s", static_cast<double>(limit.count()) / 1000);
}

// Drives the transfer to its end, or until the caller aborts it or the answer stalls.
CURLcode run_transfer(CURL* h, Transfer& t, const Options& options) {
  Running running(h, options.abort);
  constexpr std::chrono::milliseconds kRound{1000};
  CURLcode code = CURLE_OK;
  for (;;) {
    // Tested before each round of work, so a transfer aborted beforehand sends nothing.
    if (running.aborted()) {
      t.cancelled = true;
      t.refusal = "transfert annulé";
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (!running.step(code)) return code;
    std::chrono::milliseconds wait = kRound;
    if (options.stall_timeout) {
      // Measured after the step, so bytes that have just arrived count as activity.
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_byte);
      if (quiet >= *options.stall_timeout) {
        t.refusal = stall_text(*options.stall_timeout);
        return CURLE_OPERATION_TIMEDOUT;
      }
      // The wait ends when the stall limit falls due: with a limit of 30 s and 29.4 s of silence
      // it is 600 ms instead of a full round.
      wait = std::min(wait, *options.stall_timeout - quiet);
    }
    running.wait(wait);
  }
}

// One request on the wire; redirects are the caller's.
Response transfer(const Request& request, const Options& options,
                  std::optional<Clock::time_point> deadline, bool may_follow) {
  Easy easy(curl_easy_init());
  if (!easy) throw TransportError(describe(request), "curl_easy_init failed", false, false);
  CURL* h = easy.get();
  // curl keeps pointers to this buffer, to `t` and to the header list, so all three must stay in
  // place until run_transfer returns.
  char error[CURL_ERROR_SIZE] = "";
  Transfer t{.options = options, .may_follow = may_follow};
  List headers = header_list(request);

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Transfers run on several threads, where curl's use of signals for timeouts would be unsafe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are left to `redirected`, so that its checks on scheme and credentials apply at
  // every hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Otherwise a proxy's reply to CONNECT would reach on_header and be taken for the answer's own
  // head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  set_method(h, request);
  set_limits(h, options, deadline);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode code = run_transfer(h, t, options);
  // A write error caused by stopping at the head is the intended end, not a failure; the response
  // then has a head and an empty body.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_at_head))
    return std::move(t.response);
  // The client's own reason comes first, since curl would describe the same cut as a mere write
  // error. Its detailed message is next, then the general text for the code.
  std::string cause =
      t.refusal ? *t.refusal : std::string(*error ? error : curl_easy_strerror(code));
  throw TransportError(describe(request), std::string(strip_line_end(cause)), t.head_done,
                       t.cancelled);
}

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  // A part that is absent or cannot be read gives an empty string. The result is copied before
  // `owned` frees curl's buffer.
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK) return "";
  CurlString owned(out);
  return out;
}

// The request a followed redirect makes: the Location resolved against the current address,
// a 303 (or a 301/302 after a POST) turned into a body-less GET, and the credentials left
// behind when the origin changes.
Request redirected(const Request& current, const Response& answer) {
  // The answer must have passed is_redirect, because its Location is dereferenced without a test.
  Url url(curl_url());
  if (!url) throw std::bad_alloc();
  auto refuse = [&](const std::string& why) {
    throw TransportError(describe(current), why, true, false);
  };
  // Setting a second address on the same handle resolves it against the first: from /a/b, the
  // Location "c" gives /a/c.
  if (curl_url_set(url.get(), CURLUPART_URL, current.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, answer.header("location")->c_str(), 0) != CURLUE_OK)
    refuse(fmt::format("adresse de redirection illisible : {}", *answer.header("location")));
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  std::string target = url_part(url.get(), CURLUPART_URL);
  if (scheme != "http" && scheme != "https")
    refuse(fmt::format("redirection refusée vers {}", target));
  if (current.url.starts_with("https:") && scheme == "http")
    refuse(fmt::format("redirection refusée de https vers http : {}", target));

  Url old(curl_url());
  if (!old) throw std::bad_alloc();
  curl_url_set(old.get(), CURLUPART_URL, current.url.c_str(), 0);
  auto origin = [](CURLU* u) {
    // The default port is filled in and the host lowered, so an https address with :443 and one
    // without a port have the same origin.
    return url_part(u, CURLUPART_SCHEME) + "://" + ascii_lower(url_part(u, CURLUPART_HOST)) + ":" +
           url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  };
  bool same_origin = origin(old.get()) == origin(url.get());

  Request next = current;
  next.url = target;
  // is_redirect has narrowed the codes, so "<= 302" means 301 or 302 here. A 307 or 308 keeps
  // method and body, as does a 301 after a PUT; a HEAD stays a HEAD even after a 303.
  bool to_get = answer.status == 303 || (current.method == "POST" && answer.status <= 302);
  if (to_get && current.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
  }
  // Each hop starts from the previous request, so credentials dropped once do not return, even if
  // a later redirect leads back to the first origin.
  std::erase_if(next.headers, [&](const Header& h) {
    return (!same_origin && (same_name(h.name, "authorization") || same_name(h.name, "cookie"))) ||
           (!next.body && same_name(h.name, "content-type"));
  });
  return next;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  // The first match wins. The pointer leads into `headers` and lasts only as long as that list is
  // unchanged.
  for (const auto& h : headers)
    if (same_name(h.name, name)) return &h.value;
  return nullptr;
}

std::optional<std::uint64_t> Head::content_length() const {
  const std::string* value = header("content-length");
  // Nineteen digits at most, 9999999999999999999, still fit in 64 bits, so the sum below cannot
  // overflow. A sign or a list such as "5, 5" gives no length.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The request is the outer error and the cause the one nested in it. `answered` tells whether a
// complete final head had arrived.
TransportError::TransportError(std::string request, std::string cause, bool answered,
                               bool cancelled)
    : Error(std::move(request), Error(std::move(cause))),
      answered_(answered),
      cancelled_(cancelled) {}

std::string_view reason_phrase(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  // A code outside the table, such as 418, gives an empty phrase.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "";
}

Response perform(const Request& request, const Options& options) {
  global_init();
  std::optional<Clock::time_point> deadline;
  // Fixed once, before the first hop, so following redirects does not extend the total time.
  if (options.total_timeout) deadline = Clock::now() + *options.total_timeout;
  Request hop = request;
  for (unsigned redirects = 0;; ++redirects) {
    // With max_redirects at 2, the first two answers may be followed and the third is returned as
    // it is, even if it is another redirect.
    bool may_follow = redirects < options.max_redirects;
    Response answer = transfer(hop, options, deadline, may_follow);
    if (!may_follow || !is_redirect(answer)) return answer;
    hop = redirected(hop, answer);
  }
}

async::awaitable<Response> fetch(Request request, Options options) {
  auto shot = async::make_oneshot<std::variant<Response, std::exception_ptr>>();
  // The detached thread owns the request and options, so they stay valid even if the awaiting
  // coroutine is gone.
  std::thread([tx = std::move(shot.sender), request = std::move(request),
               options = std::move(options)]() mutable {
    try {
      tx.send(perform(request, options));
    } catch (...) {
      // An exception leaving the thread's function would terminate the process, so it is sent
      // across and rethrown in the awaiting coroutine.
      tx.send(std::current_exception());
    }
  }).detach();
  auto outcome = co_await shot.receiver.recv();
  if (!outcome) throw Error("the HTTP exchange ended without a result");
  if (auto* e = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*e);
  co_return std::move(std::get<Response>(*outcome));
}

}  // namespace pelko::http_client
