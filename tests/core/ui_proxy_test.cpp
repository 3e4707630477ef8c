// The project application proxy against a stand-in application on loopback: the request sent
// byte for byte, the answers read, the limits and every refusal. The binary runs in a network
// of its own that has only loopback, where it may also listen on port 80.
#include "core/ui_proxy.hpp"

#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/ui.hpp"
#include "support/netns.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A stand-in application for one connection: it records the request (head and the body its
// Content-Length announces), sends `answer`, then closes, or with `linger` waits for the
// client to go first.
class App {
 public:
  // Port 0 lets the system pick a free one, which port() reads back. The acceptor is listening
  // once it is constructed, so a client may connect before the thread reaches accept().
  explicit App(std::string answer, bool linger = false, std::uint16_t port = 0)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    // Started in the body, when all the members exist, because serve() uses them at once. The
    // answer moves into the closure and lives as long as the thread needs it.
    thread_ = std::thread([this, answer = std::move(answer), linger] { serve(answer, linger); });
  }
  ~App() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // The thread uses the members, so it must end before they go. Destroying a std::thread that is
    // still joinable would also terminate the program.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // What the Host header must hold for this application, port included.
  std::string authority() const { return "127.0.0.1:" + std::to_string(port()); }
  // The request, once the application has answered.
  std::string request() { return received_.get_future().get(); }

 private:
  // Runs on the application's own thread. The socket calls report through `ec` and do not throw,
  // as an exception leaving the thread's function would end the whole program.
  void serve(const std::string& answer, bool linger) {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    // The promise is fulfilled even when nobody connected, so that request() does not wait
    // forever.
    if (ec) return received_.set_value("");
    std::string got;
    // Gives the length of the head, blank line included. `got` may already hold more than that,
    // since a read can bring in the start of the body.
    std::size_t head = asio::read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n", ec);
    std::size_t length = 0;
    // A lower-case copy serves for the search; `got` itself stays as received, because the tests
    // compare it byte for byte.
    std::string lower = ascii_lower(got.substr(0, head));
    // The text searched for is 18 characters long: 2 for the line break, 14 for the name, then the
    // colon and the space. The number starts right after it.
    if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos)
      length = std::stoul(lower.substr(at + 18));
    // Asks for exactly the bytes still to come: with a head of 100, a length of 7 and 103 bytes
    // received, 4 are left. Asking for more would block, as the client is now waiting for its
    // answer.
    if (got.size() < head + length)
      asio::read(socket, asio::dynamic_buffer(got), asio::transfer_exactly(head + length - got.size()), ec);
    // The request is handed over before the answer is written, so it can be read even if that
    // write fails.
    received_.set_value(got);
    asio::write(socket, asio::buffer(answer), ec);
    // A read fails once the client closes, which ends the loop. Without `linger` the socket closes
    // as the function returns, and that close marks the end of the answer.
    if (linger) {
      char c;
      while (!ec) socket.read_some(asio::buffer(&c, 1), ec);
    }
  }

  // Declared before the acceptor, which needs it when constructed and must be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // A promise gives out its future once, so request() can be called only once for each App.
  std::promise<std::string> received_;
  std::thread thread_;
};

// Runs the coroutine to its end on an io_context of its own, so a test can call it like a plain
// function. The arguments passed by reference stay valid throughout, because run() returns before
// this does.
ui::RemoteResponse fetch(const std::string& url, const std::string& method, const std::string& path,
                         std::optional<std::string> type = std::nullopt, std::string body = "",
                         std::chrono::steady_clock::duration limit = ui::kFetchLimit) {
  asio::io_context io;
  auto done = asio::co_spawn(io, ui::fetch_remote(url, method, path, std::move(type),
                                                  std::move(body), limit),
                             asio::use_future);
  io.run();
  // The coroutine has finished by now, so this does not wait; it returns the answer or rethrows
  // what the coroutine threw.
  return done.get();
}

// Catches the project's own Error only, so any other exception reaches the test framework and
// fails the test. "no error" matches none of the expected messages, so a call that wrongly
// succeeds fails too.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

// The request head expected, in the exact order of its lines. Each line in `extra` brings its own
// line break, and the last "\r\n" is the blank line that ends the head.
std::string head(const std::string& request_line, const std::string& authority,
                 const std::string& extra = "") {
  return request_line + "\r\nHost: " + authority + "\r\nOrigin: http://" + authority +
         "\r\nAccept: */*\r\nConnection: close\r\n" + extra + "\r\n";
}

TEST(UiFetch, SendsTheRequestByteForByte) {
  struct Case {
    std::string method, path;
    std::optional<std::string> type;
    // The body with a NUL is built with an explicit length, as a plain literal would stop at its
    // first byte.
    std::string body;
    std::string line, extra;
  };
  // The method goes out in capitals. An empty POST or DELETE still announces a length of 0, an
  // empty GET or HEAD announces none, and a GET with a body does. A content type containing a line
  // break, even a lone "\n", is dropped whole so that it cannot add a header line.
  const Case cases[] = {
      {"post", "/api/items?x=1&y", "application/json", "{\"a\":1}", "POST /api/items?x=1&y HTTP/1.1",
       "Content-Type: application/json\r\nContent-Length: 7\r\n"},
      {"GET", "/", std::nullopt, "", "GET / HTTP/1.1", ""},
      {"head", "/x", "text/plain", "", "HEAD /x HTTP/1.1", "Content-Type: text/plain\r\n"},
      {"POST", "/vide", std::nullopt, "", "POST /vide HTTP/1.1", "Content-Length: 0\r\n"},
      {"Get", "/b", std::nullopt, "corps", "GET /b HTTP/1.1", "Content-Length: 5\r\n"},
      {"PATCH", "/p", "text/plain\r\nX-Evil: 1", "z", "PATCH /p HTTP/1.1", "Content-Length: 1\r\n"},
      {"delete", "/d", "a\nb", "", "DELETE /d HTTP/1.1", "Content-Length: 0\r\n"},
      {"put", "/é", std::nullopt, std::string("\0\xff", 2), "PUT /é HTTP/1.1", "Content-Length: 2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    App app(kOk);
    auto r = fetch(app.url(), c.method, c.path, c.type, c.body);
    // Compares the head and the body as one string, so an extra or reordered header fails as well.
    EXPECT_EQ(app.request(), head(c.line, app.authority(), c.extra) + c.body);
    EXPECT_EQ(r, (ui::RemoteResponse{200, "text/plain", "ok"}));
  }
}

TEST(UiFetch, TheAddressIsTheAuthorityOfUiUrl) {
  // A host name (its addresses tried in turn), a port and a path that plays no part.
  App app(kOk);
  std::string authority = "localhost:" + std::to_string(app.port());
  fetch("http://" + authority + "/ignoré/ici?q=1", "GET", "/page");
  // The Host keeps the name as written in the address and not the one it resolves to. Neither the
  // path nor the query of that address is sent, only "/page".
  EXPECT_EQ(app.request(), head("GET /page HTTP/1.1", authority));
}

TEST(UiFetch, WithoutAPortItConnectsToEighty) {
  // Listening on port 80 is possible only in the isolated network, so without it the test is
  // skipped, with the reason, and does not fail.
  if (auto why = test::network_isolation_missing()) GTEST_SKIP() << *why;
  App app(kOk, false, 80);
  fetch("http://127.0.0.1", "GET", "/");
  // The Host has no ":80" added, because the address did not name a port.
  EXPECT_EQ(app.request(), head("GET / HTTP/1.1", "127.0.0.1"));
}

TEST(UiFetch, ReadsChunkedAndPlainAnswers) {
  {
    // The header name is in lower case, and there is no content type, which gives
    // "application/octet-stream". The two chunks, of 5 and 3 bytes, are joined into one body.
    App app("HTTP/1.1 201 Created\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(fetch(app.url(), "POST", "/"), (ui::RemoteResponse{201, "application/octet-stream", "helloabc"}));
  }
  {
    // No Content-Length: the body is what came before the close.
    App app("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>absent</p>");
    EXPECT_EQ(fetch(app.url(), "GET", "/"), (ui::RemoteResponse{404, "text/html", "<p>absent</p>"}));
  }
  {
    // Ten bytes are announced and three arrive before the close: an error, not a short body.
    App app("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(error_of([&] { fetch(app.url(), "GET", "/"); }), "réponse HTTP tronquée");
  }
  {
    // An answer to HEAD announces a length and carries no body.
    App app("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(fetch(app.url(), "HEAD", "/").body, "");
  }
}

TEST(UiFetch, ReadsNoMoreThanTheCap) {
  // Far more than the cap, and the connection left open: the reading stops at the cap.
  std::string start = "HTTP/1.1 200 OK\r\n\r\n";
  // The application lingers, so no close can end the reading; only the cap can.
  App app(start + std::string(ui::kMaxAnswerBytes + 1024 * 1024, 'x'), true);
  // The cap counts the head too, so the size reported for the body is the cap minus the 19 bytes
  // of `start`.
  EXPECT_EQ(error_of([&] { fetch(app.url(), "GET", "/"); }),
            "réponse trop grosse (" + std::to_string(ui::kMaxAnswerBytes - start.size()) + " octets)");
}

TEST(UiFetch, AnApplicationThatNeverClosesRunsOutOfTime) {
  // The whole announced body is sent and still the fetch does not finish: it reads until the
  // close, not until the length is reached. The limit of 200 ms keeps the test short.
  App app("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
  EXPECT_EQ(error_of([&] { fetch(app.url(), "GET", "/", std::nullopt, "", 200ms); }),
            "l'application du projet ne répond pas");
}

TEST(UiFetch, Refusals) {
  // Each refusal must come before any connection is tried; otherwise a network error would replace
  // the expected message.
  const std::string url = "http://127.0.0.1:9";
  struct Case {
    std::string url, method, path, error;
  };
  const Case cases[] = {
      {url, "OPTIONS", "/", "méthode refusée : OPTIONS"},
      {url, "get ", "/", "méthode refusée : GET "},
      {url, "GET", "", "chemin refusé : "},
      {url, "GET", "page", "chemin refusé : page"},
      {url, "GET", "//evil.example/", "chemin refusé : //evil.example/"},
      {url, "GET", "/a b", "chemin refusé : /a b"},
      {url, "GET", "/a\r\nX: 1", "chemin refusé : /a\r\nX: 1"},
      {url, "GET", "/a\u00a0b", "chemin refusé : /a\u00a0b"},
      {"https://127.0.0.1:9", "GET", "/", "uiUrl doit commencer par http://"},
      {"HTTP://127.0.0.1:9", "GET", "/", "uiUrl doit commencer par http://"},
      {"127.0.0.1:9", "GET", "/", "uiUrl doit commencer par http://"},
      {"http://127.0.0.1:9\r\nX-Evil: 1", "GET", "/", "uiUrl invalide : http://127.0.0.1:9\r\nX-Evil: 1"},
      {"http://local host:9", "GET", "/", "uiUrl invalide : http://local host:9"},
      {"http://a\x01" "b:9/", "GET", "/", "uiUrl invalide : http://a\x01" "b:9/"},
      {"http://a\u2028b/", "GET", "/", "uiUrl invalide : http://a\u2028b/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { fetch(c.url, c.method, c.path); }), c.error) << c.url << " " << c.path;
}

TEST(UiFetch, ANetworkFailureIsTheSystemsMessage) {
  std::uint16_t closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The system picks a free port, and the acceptor closes at the end of the block, so the port
    // is known but nobody listens on it any more.
    closed = a.local_endpoint().port();
  }
  EXPECT_EQ(error_of([&] { fetch("http://127.0.0.1:" + std::to_string(closed), "GET", "/"); }),
            "Connection refused");
}

// ---- Parsing ----

std::string parse_error(std::string_view bytes, bool head_request = false) {
  // `head_request` says that the bytes answer a HEAD, whose announced length comes with no body.
  return error_of([&] { ui::parse_response(bytes, head_request); });
}

TEST(UiParse, Answers) {
  struct Case {
    std::string bytes;
    ui::RemoteResponse want;
  };
  // The first word of the status line is not checked, and the status may be any number from 0 to
  // 65535, even with a "+". A chunk size is hexadecimal, and spaces around it are allowed: " +A "
  // is 10. The two bytes after a chunk's data are skipped whatever they are, as "XY" in the last
  // case shows.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", {204, "application/octet-stream", ""}},
      {"HTTP/1.1 +200\r\n\r\nbody", {200, "application/octet-stream", "body"}},
      {"HTTP/1.1 0 x\r\n\r\n", {0, "application/octet-stream", ""}},
      {"X 65535\r\n\r\n", {65535, "application/octet-stream", ""}},
      // Names in any case, values in their own, the last one winning; other lines ignored.
      {"HTTP/1.1 200 OK\nCONTENT-TYPE:  Text/HTML; charset=UTF-8 \r\nno colon here\r\n\r\n<p>",
       {200, "Text/HTML; charset=UTF-8", "<p>"}},
      {"HTTP/1.1 200 OK\r\nContent-Type: a\r\ncontent-type: b\r\n\r\n", {200, "b", ""}},
      // More than announced is kept; a length that is no number is ignored.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd", {200, "application/octet-stream", "abcd"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab", {200, "application/octet-stream", "ab"}},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", {304, "application/octet-stream", ""}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n3;ext=1\r\nabc\r\n"
       "0\r\nTrailer: x\r\n\r\n",
       {200, "application/octet-stream", "helloabc"}},
      // The last transfer-encoding decides; chunks override any length.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n1\r\n",
       {200, "application/octet-stream", "1\r\n"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n +A \r\n0123456789"
       "\r\n0\r\n\r\n",
       {200, "application/octet-stream", "0123456789"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY0\r\n\r\n",
       {200, "application/octet-stream", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // An Error is caught for each case, so one that fails does not keep the rest from running.
    try {
      EXPECT_EQ(ui::parse_response(c.bytes), c.want);
    } catch (const Error& e) {
      ADD_FAILURE() << e.message();
    }
  }
  // The same missing body would be a truncated answer if this were not the answer to a HEAD.
  EXPECT_EQ(ui::parse_response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true).body, "");
}

TEST(UiParse, Faults) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two faults of the chunks are told apart: no complete size line where one is due gives
  // "invalide", and less data than the size announces, as with "hel" for 5, gives "tronqué". The
  // last size, a 1 followed by sixteen hexadecimal zeros, is 2 to the power 64, one more than 64
  // bits can hold.
  const std::pair<std::string, std::string> cases[] = {
      {"", "réponse HTTP invalide"},
      {"\r\n\r", "réponse HTTP invalide"},
      {"HTTP/1.1 200 OK\r\nContent-Type: a\r\n", "réponse HTTP invalide"},
      {"\r\n\r\n", "statut HTTP invalide"},
      {"HTTP/1.1\r\n\r\n", "statut HTTP invalide"},
      {"HTTP/1.1 abc\r\n\r\n", "statut HTTP invalide"},
      {"HTTP/1.1 65536\r\n\r\n", "statut HTTP invalide"},
      {"HTTP/1.1 -1\r\n\r\n", "statut HTTP invalide"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "réponse HTTP tronquée"},
      {"HTTP/1.1 500 x\r\ncontent-length:  4 \r\n\r\nabc", "réponse HTTP tronquée"},
      {chunked, "bloc HTTP invalide"},
      {chunked + "5\r\nhello\r\n3\r\nabc\r\n", "bloc HTTP invalide"},
      {chunked + "5", "bloc HTTP invalide"},
      {chunked + "5\r\nhel", "bloc HTTP tronqué"},
      {chunked + "zz\r\n", "invalid digit found in string"},
      {chunked + "+\r\n", "invalid digit found in string"},
      {chunked + "-1\r\n", "invalid digit found in string"},
      {chunked + ";x\r\n", "cannot parse integer from empty string"},
      {chunked + "10000000000000000\r\n", "number too large to fit in target type"},
  };
  for (const auto& [bytes, error] : cases) EXPECT_EQ(parse_error(bytes), error) << bytes;
}

TEST(UiParse, BodySizeLimit) {
  std::string start = "HTTP/1.1 200 OK\r\n\r\n";
  // Exactly the limit is still accepted. One more byte is refused, and the message gives the size
  // found: 48 MiB plus 1, or 50331649.
  std::string answer = start + std::string(ui::kMaxBodyBytes, 'x');
  EXPECT_EQ(ui::parse_response(answer).body.size(), ui::kMaxBodyBytes);
  answer.push_back('x');
  EXPECT_EQ(parse_error(answer), "réponse trop grosse (50331649 octets)");
}

TEST(UiFetch, OnlyTheRootDocumentIsPreparedForTheWindow) {
  struct Case {
    std::string path, type;
    bool prepared;
  };
  // The path must be "/" alone, or followed by a query or a fragment, and the type must be HTML,
  // with or without a charset. "/index.html" and "//" do not count as the root.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", true}, {"/?lang=fr#haut", "text/html", true},
      {"/#x", "text/html", true},              {"/index.html", "text/html", false},
      {"/", "text/plain", false},              {"//", "text/html", false},
  };
  for (const Case& c : cases) {
    ui::RemoteResponse r{200, c.type, "<head>\xff</head>"};
    ui::prepare_for_window(c.path, r);
    // The invalid byte 0xff shows which way the body went: a prepared document has it replaced by
    // U+FFFD, the three bytes ef bf bd, before it is rendered, while any other answer keeps the
    // raw byte.
    EXPECT_EQ(r.body, c.prepared ? ui::render_remote("<head>\xef\xbf\xbd</head>") : "<head>\xff</head>")
        << c.path << " " << c.type;
  }
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
  // Comes first, before any test opens a socket or starts a thread, so that they all run inside
  // the isolated network.
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
