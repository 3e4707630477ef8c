/*
 * Sends one HTTP POST over a raw socket and reduces the reply to a yes or no. request_approval
 * splits the URL, connects, sends, reads until the peer closes, and hands the collected bytes to
 * reply_allows. The socket is non-blocking, and one deadline fixed before connecting is passed
 * through connect, send and receive, which wait for readiness in wait_for. Transport and framing
 * failures are thrown as Error, while a framed reply that does not say yes comes back as false.
 */
#include "core/guard_approval.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/guard_text.hpp"

namespace pelko::guard {
namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::string host_part;  // as written: "127.0.0.1:4242"
  std::string host;
  std::string port;
  std::string path;
};

Target parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) throw Error("bad url");
  url.remove_prefix(kScheme.size());
  Target t;
  auto slash = url.find('/');
  t.host_part = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view hp = t.host_part;
  std::string_view port = "80";
  if (hp.starts_with('[')) {  // [v6 address]:port
    auto close = hp.find(']');
    if (close == std::string_view::npos) throw Error("bad url");
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') throw Error("bad url");
      // The port must be taken before hp is narrowed to the address below. For "[::1]:4242" the
      // bracket closes at index 4, so the port starts at 6 and the host is the three characters
      // from 1.
      port = hp.substr(close + 2);
    }
    hp = hp.substr(1, close - 1);
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    port = hp.substr(colon + 1);
    hp = hp.substr(0, colon);
  }
  if (hp.empty() || port.empty()) throw Error("bad url");
  t.host = hp;
  t.port = port;
  return t;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The source gives up its descriptor, so that the two destructors close it once between them.
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail_errno(std::string_view what) {
  throw Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Waits until the socket is ready for `events` or the deadline passes.
void wait_for(int fd, short events, Clock::time_point deadline, std::string_view what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw Error(fmt::format("{}: timed out", what));
    pollfd p{fd, events, 0};
    // Each poll lasts at most 60 seconds, which keeps the value within an int. A slice that runs
    // out, like an interrupted call, goes round the loop and measures the time left anew.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    // Any event ends the wait, an error or hang-up included; the caller's next socket call then
    // reports what happened.
    if (n > 0) return;
    if (n < 0 && errno != EINTR) fail_errno(what);
  }
}

Socket connect_to(const Target& t, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found); rc != 0)
    throw Error(fmt::format("cannot resolve {}: {}", t.host_part, ::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that connect, send and recv return at once and the waiting is left to
    // wait_for with its deadline. Each `continue` below closes this socket before the next address
    // is tried.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (s.get() < 0) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      // The address list is a raw C allocation, so it has to be freed before the exception leaves.
      // A time-out here ends the whole attempt, since the deadline is shared by all addresses.
      try {
        wait_for(s.get(), POLLOUT, deadline, "connect");
      } catch (...) {
        ::freeaddrinfo(found);
        throw;
      }
      // Writability only means that the connection attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    ::freeaddrinfo(found);
    return s;
  }
  ::freeaddrinfo(found);
  throw Error(fmt::format("cannot connect to {}: {}", t.host_part, last));
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // May take just part of the bytes, and the loop sends the rest. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail_errno("cannot send the request");
      wait_for(fd, POLLOUT, deadline, "cannot send the request");
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string receive_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The peer's close marks the end of the reply, which is why the request asks for "Connection:
    // close".
    if (n == 0) return out;
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) fail_errno("cannot read the reply");
    wait_for(fd, POLLIN, deadline, "no reply");
  }
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Joins the chunks of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1,
// "hello" is taken from 3, and the next round reads size 0 and returns; whatever follows the zero
// chunk is ignored.
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) throw Error("malformed chunked reply");
    std::string size_text(trim_ascii(body.substr(0, body.find_first_of(";\r"))));
    std::size_t used = 0;
    unsigned long long size = 0;
    try {
      size = std::stoull(size_text, &used, 16);
    } catch (const std::exception&) {
      throw Error("malformed chunked reply");
    }
    // The size must be hexadecimal to its last character, so "5x" fails. The length test subtracts
    // from what is left instead of adding to `size`, which a huge value could overflow; eol + 2
    // never exceeds body.size().
    if (used != size_text.size() || body.size() - eol - 2 < size)
      throw Error("malformed chunked reply");
    if (size == 0) return out;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size);
    if (!body.starts_with("\r\n")) throw Error("malformed chunked reply");
    body.remove_prefix(2);
  }
}

}  // namespace

bool reply_allows(std::string_view reply) {
  if (!valid_utf8(reply)) throw Error("the reply is not valid UTF-8");
  auto head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/") || head_end == std::string_view::npos)
    throw Error("malformed HTTP reply");
  std::string_view head = reply.substr(0, head_end);
  std::string_view body = reply.substr(head_end + 4);

  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto space = status_line.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11 and the next space at 12. Testing
  // that last character keeps "2000" from passing as 200.
  if (space == std::string_view::npos || status_line.substr(space + 1, 3) != "200" ||
      (status_line.size() > space + 4 && status_line[space + 4] != ' '))
    return false;

  std::string content;
  bool chunked = false;
  std::optional<std::size_t> length;
  for (std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
       !rest.empty();) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trim_ascii(line.substr(colon + 1));
    if (equals_ignoring_case(name, "transfer-encoding"))
      chunked = equals_ignoring_case(value, "chunked");
    else if (equals_ignoring_case(name, "content-length"))
      length = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  // Chunked framing takes precedence over a Content-Length. Without either, the body is everything
  // up to the close; a length beyond the received bytes is cut to them by substr.
  if (chunked)
    content = dechunk(body);
  else
    content = body.substr(0, length.value_or(body.size()));

  auto v = json::parse_lenient(content);
  if (!v || !v->is_object()) return false;
  auto it = v->find("allow");
  // The type is tested before the value is read, so a string "true" or the number 1 does not count
  // as approval.
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

bool request_approval(std::string_view url, std::string_view body, std::chrono::milliseconds timeout) {
  Target t = parse_url(url);
  // Fixed once, so time spent connecting shortens what is left for sending and for the user's
  // answer.
  auto deadline = Clock::now() + timeout;
  Socket s = connect_to(t, deadline);
  std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      t.path, t.host_part, body.size());
  request.append(body);
  send_all(s.get(), request, deadline);
  return reply_allows(receive_all(s.get(), deadline));
}

}  // namespace pelko::guard
