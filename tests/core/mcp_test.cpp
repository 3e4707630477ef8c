#include "core/mcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "core/core.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::TempDir;

namespace {

// One request on a fresh connection; returns the whole raw answer.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  ::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body,
                 const std::string& extra_headers = "",
                 const std::string& type = "application/json") {
  return http_exchange(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                            (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
                            extra_headers + "Content-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

struct Endpoint {
  TempDir root;
  Core core = Core::create(root / "config", 7777);
  boost::asio::io_context io;
  std::thread runner;
  std::uint16_t port = 0;

  Endpoint() {
    auto work = boost::asio::make_work_guard(io);
    std::promise<std::string> url;
    boost::asio::co_spawn(io, core.mcp_url(), [&](std::exception_ptr, std::string u) {
      url.set_value(u);
    });
    runner = std::thread([this, w = std::move(work)] { io.run(); });
    std::string u = url.get_future().get();
    port = static_cast<std::uint16_t>(std::stoi(u.substr(u.rfind(':') + 1)));
    EXPECT_EQ(u, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  }
  ~Endpoint() {
    io.stop();
    runner.join();
  }
};

}  // namespace

TEST(ToolEndpoint, BindsOnceAndChecksBearerTokens) {
  Endpoint e;
  std::promise<std::string> again;
  boost::asio::co_spawn(e.io, e.core.mcp_url(),
                        [&](std::exception_ptr, std::string u) { again.set_value(u); });
  EXPECT_EQ(again.get_future().get(), "http://127.0.0.1:" + std::to_string(e.port) + "/mcp");

  std::string token = e.core.mcp_token("w", "chef");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(e.core.tool_caller(token), (Caller{"w", "chef"}));
  std::string auth = "Authorization: Bearer " + token + "\r\n";
  std::string call = R"({"jsonrpc":"2.0","id":7,"method":"nope"})";

  struct Case {
    std::string answer, status, body;
  } cases[] = {
      {post(e.port, "/mcp", call), "HTTP/1.1 401 Unauthorized", ""},
      {post(e.port, "/mcp", call, "Authorization: bearer " + token + "\r\n"),
       "HTTP/1.1 401 Unauthorized", ""},
      {post(e.port, "/mcp", R"({"method":"notifications/initialized"})", auth),
       "HTTP/1.1 202 Accepted", ""},
      {post(e.port, "/mcp", call, auth), "HTTP/1.1 200 OK",
       R"({"error":{"code":-32601,"message":"unknown method nope"},"id":7,"jsonrpc":"2.0"})"},
      {post(e.port, "/mcp", R"({"id":null,"method":5})", auth), "HTTP/1.1 200 OK",
       R"({"error":{"code":-32601,"message":"unknown method "},"id":null,"jsonrpc":"2.0"})"},
      {post(e.port, "/mcp", "not json", auth), "HTTP/1.1 400 Bad Request", "invalid JSON body"},
      {post(e.port, "/mcp", call, auth, "text/plain"), "HTTP/1.1 415 Unsupported Media Type",
       "expected a JSON body"},
      {http_exchange(e.port, "GET /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
       "HTTP/1.1 405 Method Not Allowed", ""},
      {post(e.port, "/elsewhere", call, auth), "HTTP/1.1 404 Not Found", ""},
      {post(e.port, "/approve/" + std::string(64, 'a'), "{}"), "HTTP/1.1 401 Unauthorized", ""},
  };
  // HTTP strips blanks around a header value, so the exact header text is checked apart.
  http::Request spaced{"POST", "/mcp", {{"authorization", "Bearer " + token + " "}}, ""};
  EXPECT_FALSE(mcp::caller_of(e.core, spaced));
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.answer), c.status) << c.answer;
    EXPECT_EQ(body_of(c.answer), c.body) << c.answer;
  }
}

TEST(ToolEndpoint, AnInMemoryConnectionIsServedLikeASocket) {
  TempDir root;
  Core core = Core::create(root / "config", 7777);
  std::string answers = http::serve_bytes(
      "GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "not HTTP\r\n\r\n",
      [core](http::Request r) { return mcp::route(core, std::move(r)); });
  auto second = answers.find("HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(answers.find("HTTP/1.1 405 Method Not Allowed\r\n"), 0u) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(answers.find("HTTP/", second + 1), std::string::npos) << answers;
}
