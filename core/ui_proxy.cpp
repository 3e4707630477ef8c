/*
 * Fetches one answer from a project's own application over plain HTTP/1.1. fetch_remote checks the
 * address, method and path, writes the request, sends it on a new connection under a time limit
 * and gives the raw bytes to parse_response. The request asks for "Connection: close" because
 * exchange takes the application's closing as the end of the answer. prepare_for_window is a
 * separate, later step on the parsed response. No connection or other state is kept between calls.
 */
#include "core/ui_proxy.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/ui.hpp"

namespace pelko::ui {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Operations give their error code beside the result instead of throwing, which lets exchange
// treat the end of the stream as normal.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- Reading the answer ----

// Valid UTF-8 text cut into words at Unicode white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      if (!word.empty()) out.push_back(std::exchange(word, {}));
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Lines at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Even an empty text gives one line, so a
  // caller may use front() unchecked.
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// Digits of `base` with one optional leading '+', as an unsigned number of at most `max`;
// the failures say what the standard number readers say.
std::uint64_t parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (text.empty()) throw Error("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else digit = base;
    // A character that is no digit was given the value `base`, so it fails here together with
    // digits too large for the base.
    if (digit >= base) throw Error("invalid digit found in string");
    // Tested before multiplying, so `value` cannot wrap. With max 65535 in base 10, "65536" stands
    // at 6553 with the digit 6 to add: (65535 - 6) / 10 is 6552, so it is refused. A final 5 gives
    // 6553 and passes.
    if (value > (max - digit) / base) throw Error("number too large to fit in target type");
    value = value * base + digit;
  }
  return value;
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  std::string text = trim(value);
  // A sign is refused here although parse_unsigned would take it. An unreadable length counts as
  // none, and parse_response then skips its length check.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  try {
    return parse_unsigned(text, 10, std::numeric_limits<std::uint64_t>::max());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string dechunk(std::string_view data) {
  std::string out;
  std::size_t pos = 0;
  // For "4", CR LF, "abcd", CR LF, "0", CR LF, `pos` is 3 after the size line, 7 after the data
  // and 9 after its line end; the size 0 then returns "abcd". `pos` stays within the data, so the
  // subtraction cannot wrap. Data that runs out before a size of 0 fails.
  while (data.size() - pos >= 2) {
    std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) fail("bloc HTTP invalide");
    std::string line = utf8_lossy(data.substr(pos, eol - pos));
    // A chunk extension is cut off: "1a;x=y" is read as 1a, 26 bytes.
    if (std::size_t ext = line.find(';'); ext != std::string::npos) line.resize(ext);
    std::uint64_t size = parse_unsigned(trim(line), 16, std::numeric_limits<std::uint64_t>::max());
    pos = eol + 2;
    if (size == 0) return out;  // trailers are not read
    // Compared with what is left, since pos + size could overflow for a huge size.
    if (size > data.size() - pos) fail("bloc HTTP tronqué");
    out.append(data.substr(pos, size));
    pos += size;
    pos += std::min<std::size_t>(2, data.size() - pos);  // the chunk's CR LF, unchecked
  }
  fail("bloc HTTP invalide");
}

// Such answers may announce a length without sending a body, so parse_response must not take them
// for truncated.
bool has_body(std::uint16_t status, bool head_request) {
  return !head_request && status / 100 != 1 && status != 204 && status != 304;
}

// ---- Sending the request ----

struct Target {
  std::string method;
  std::string authority;
  std::string host;
  std::string port;
};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether some scalar value of the bytes (invalid sequences read as U+FFFD) matches.
template <class Pred>
bool any_char(std::string_view bytes, Pred pred) {
  std::string text = utf8_lossy(bytes);
  for (std::size_t pos = 0; pos < text.size();)
    if (pred(next_char(text, pos))) return true;
  return false;
}

Target check(const std::string& ui_url, const std::string& method, const std::string& path) {
  Target t;
  t.method = method;
  for (char& c : t.method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  constexpr std::array<std::string_view, 6> kMethods = {"GET", "PUT", "HEAD", "POST", "PATCH",
                                                        "DELETE"};
  if (std::find(kMethods.begin(), kMethods.end(), t.method) == kMethods.end())
    fail("méthode refusée : {}", t.method);

  // The path goes unchanged into the request line, where a space would end it and a line break
  // would begin a header.
  if (!path.starts_with('/') || path.starts_with("//") || any_char(path, is_white_space))
    fail("chemin refusé : {}", path);

  constexpr std::string_view kScheme = "http://";
  if (!ui_url.starts_with(kScheme)) fail("uiUrl doit commencer par http://");
  std::string_view rest = std::string_view(ui_url).substr(kScheme.size());
  t.authority = std::string(rest.substr(0, rest.find('/')));
  // Nothing of the address may spill into the "Host" or "Origin" line.
  if (any_char(t.authority, [](char32_t c) { return is_white_space(c) || is_control(c); }))
    fail("uiUrl invalide : {}", ui_url);

  std::string address = t.authority.find(':') == std::string::npos ? t.authority + ":80"
                                                                    : t.authority;
  // The last colon, since a bracketed IPv6 address has colons of its own.
  std::size_t colon = address.rfind(':');
  t.host = address.substr(0, colon);
  t.port = address.substr(colon + 1);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

std::string request_head(const Target& t, const std::string& path,
                         const std::optional<std::string>& content_type, std::size_t body_size) {
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\nAccept: */*\r\nConnection: close\r\n",
      t.method, path, t.authority, t.authority);
  // A type holding a line break would add header lines of its own, so it is left out and the
  // request still goes.
  if (content_type && content_type->find_first_of("\r\n") == std::string::npos)
    head += fmt::format("Content-Type: {}\r\n", *content_type);
  // A POST with an empty body says "Content-Length: 0"; a GET without a body has no such line.
  if (body_size > 0 || (t.method != "GET" && t.method != "HEAD"))
    head += fmt::format("Content-Length: {}\r\n", body_size);
  head += "\r\n";
  return head;
}

// Resolves (each address tried in turn), connects, sends, and reads until the application
// closes or the cap is reached; what lies beyond the cap is never read.
async::awaitable<std::string> exchange(std::string host, std::string port, std::string request) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (resolve_error) throw Error(resolve_error.message());
  tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  (void)endpoint;
  if (connect_error) throw Error(connect_error.message());
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)written;
  if (write_error) throw Error(write_error.message());

  std::string answer;
  std::vector<char> chunk(64 * 1024);
  while (answer.size() < kMaxAnswerBytes) {
    // The last read is cut to what the cap leaves, so the answer cannot exceed kMaxAnswerBytes.
    // Reaching the cap is no error here: parse_response gets the bytes read so far.
    std::size_t room = std::min(chunk.size(), kMaxAnswerBytes - answer.size());
    auto [read_error, got] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kTuple);
    answer.append(chunk.data(), got);
    // The end of the stream arrives as an error code and is the normal way out; any other error
    // discards what was read.
    if (read_error == asio::error::eof) break;
    if (read_error) throw Error(read_error.message());
  }
  co_return answer;
}

}  // namespace

RemoteResponse parse_response(std::string_view bytes, bool head_request) {
  std::size_t blank = bytes.find("\r\n\r\n");
  if (bytes.size() < 4 || blank == std::string_view::npos) fail("réponse HTTP invalide");
  std::string head = utf8_lossy(bytes.substr(0, blank));
  std::string_view raw_body = bytes.substr(blank + 4);
  std::vector<std::string_view> head_lines = lines(head);

  std::vector<std::string> status_words = words(head_lines.front());
  if (status_words.size() < 2) fail("statut HTTP invalide");
  std::uint16_t status;
  try {
    // "HTTP/1.1 404 Not Found" gives 404, from the second word. The limit of 65535 keeps the cast
    // from losing digits.
    status = static_cast<std::uint16_t>(parse_unsigned(status_words[1], 10, 65535));
  } catch (const Error&) {
    fail("statut HTTP invalide");
  }

  RemoteResponse r{status, "application/octet-stream", {}};
  bool chunked = false;
  std::optional<std::uint64_t> length;
  // Starts after the status line and passes over lines without a colon. When a header comes twice,
  // the last one counts.
  for (std::size_t i = 1; i < head_lines.size(); ++i) {
    std::string_view line = head_lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    if (name == "transfer-encoding") chunked = ascii_lower(value).find("chunked") != std::string::npos;
    else if (name == "content-type") r.content_type = trim(value);
    else if (name == "content-length") length = content_length(value);
  }

  // Chunked coding takes precedence and a Content-Length beside it is ignored; a missing final
  // chunk already makes dechunk fail.
  r.body = chunked ? dechunk(raw_body) : std::string(raw_body);
  if (r.body.size() > kMaxBodyBytes) fail("réponse trop grosse ({} octets)", r.body.size());
  // The application closed before sending all it announced.
  if (!chunked && length && has_body(status, head_request) && r.body.size() < *length)
    fail("réponse HTTP tronquée");
  return r;
}

async::awaitable<RemoteResponse> fetch_remote(std::string ui_url, std::string method,
                                              std::string path,
                                              std::optional<std::string> content_type,
                                              std::string body,
                                              std::chrono::steady_clock::duration limit) {
  Target target = check(ui_url, method, path);
  std::string request = request_head(target, path, content_type, body.size()) + body;
  // Cancelling the exchange at the time limit must not race the exchange's own handlers.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto exchanging = exchange(target.host, target.port, std::move(request));
  auto bounded = async::with_timeout(std::move(exchanging), limit);
  std::optional<std::string> answer =
      co_await asio::co_spawn(strand, std::move(bounded), asio::use_awaitable);
  // None means that the time ran out. Errors of the exchange itself come out of the co_await above
  // as exceptions.
  if (!answer) fail("l'application du projet ne répond pas");
  // The checked method is in capitals, so a caller's "head" counts too.
  co_return parse_response(*answer, target.method == "HEAD");
}

void prepare_for_window(std::string_view path, RemoteResponse& response) {
  // Query and fragment are cut first: "/?tab=1" counts as the root, while "/index.html" does not
  // and keeps its body as received.
  if (path.substr(0, path.find_first_of("?#")) != "/") return;
  if (!response.content_type.starts_with("text/html")) return;
  response.body = render_remote(utf8_lossy(response.body));
}

}  // namespace pelko::ui
