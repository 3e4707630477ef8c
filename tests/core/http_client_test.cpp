/*
 * Runs the HTTP client against scripted servers and checks both ends of each exchange: what the
 * caller gets back and what the server logged. A test starts its own server, gives it rules keyed
 * by path, then sends requests with perform, or with fetch for the coroutine form. Failures go
 * through a helper that turns a thrown TransportError into a value, so its text and flags can be
 * checked with plain assertions. The rules have to be in place before the request that relies on
 * them, and server logs accumulate over a test, so indexes into them depend on the order of the
 * earlier calls.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/skills_server.hpp"
#include "support/temp.hpp"

using namespace pelko;
using namespace pelko::http_client;
using pelko::test::Json;
using pelko::test::ScopedEnv;
using pelko::test::SkillsServerStandIn;

namespace {

// What perform throws, with its flags, or nothing.
struct Failure {
  std::string text;  // the whole chain
  // True once a response head had arrived before the failure, even if the body never completed.
  bool answered = false;
  // True when the caller ended the exchange, through an Abort or a sink returning false; a stall
  // timeout leaves it false.
  bool cancelled = false;
};

// Catches TransportError alone, so an exception of another type escapes and fails the test. An
// empty result means perform returned normally, whatever the HTTP status was: a 404 is an answer,
// not a failure.
std::optional<Failure> failure_of(const Request& request, const Options& options = {}) {
  try {
    perform(request, options);
  } catch (const TransportError& e) {
    return Failure{display(e), e.answered(), e.cancelled()};
  }
  return std::nullopt;
}

// Sets the URL and leaves the method at its default, which the server logs as GET.
Request get(const std::string& url) { return Request{.url = url}; }

// Keeps the order and the spelling in which the server logged the names, so comparing the whole
// list catches an added, missing, reordered or recased header.
std::vector<std::string> header_names(const test::LoggedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

}  // namespace

TEST(HttpClient, SendsOnlyTheCallersHeadersAndTheBodyWithItsLength) {
  SkillsServerStandIn server;
  server.rules(Json::array({{{"path", "/echo"}, {"status", 200}}}));
  // Past 1 MiB curl would ask "Expect: 100-continue" on its own.
  std::string body(2 << 20, 'b');
  // The accented letter takes two bytes in UTF-8, so the body is 2097152 + 2 + 1 = 2097155 bytes.
  // A length counted in characters would come out one short.
  body += "é\n";
  auto answer =
      perform({.method = "PUT",
               .url = server.url() + "/echo",
               .headers = {{"X-One", "1"}, {"content-type", "text/plain"}, {"X-Empty", ""}},
               .body = body});
  EXPECT_EQ(answer.status, 200);

  auto logged = server.requests().at(0);
  EXPECT_EQ(logged.line(), "PUT /echo");
  EXPECT_TRUE(logged.body == body);  // 2 MiB: no dump on failure
  // An exact list, so a default such as Accept or User-Agent added by curl would fail here.
  // X-Empty matters too: curl drops a header written as a name and colon with no value unless it
  // is given in a special form.
  EXPECT_EQ(header_names(logged), (std::vector<std::string>{"Host", "X-One", "content-type",
                                                            "X-Empty", "Content-Length"}));
  EXPECT_EQ(logged.header("content-type"), "text/plain");
  EXPECT_EQ(logged.header("x-empty"), "");
  EXPECT_EQ(logged.header("content-length"), std::to_string(body.size()));
}

TEST(HttpClient, MethodsWithAndWithoutBody) {
  SkillsServerStandIn server;
  // The rule names no method, so it answers the POST, the DELETE and the GET alike.
  server.rules(Json::array({{{"path", "/m"}, {"status", 204}}}));
  perform({.method = "POST", .url = server.url() + "/m", .body = "{}"});
  perform({.method = "DELETE", .url = server.url() + "/m"});
  perform(get(server.url() + "/m"));
  auto logged = server.requests();
  // Stops the test here if a request is missing, since the lines below index the log.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].line(), "POST /m");
  // No form type slipped in for a body the caller gave no type.
  EXPECT_EQ(header_names(logged[0]), (std::vector<std::string>{"Host", "Content-Length"}));
  EXPECT_EQ(logged[1].line(), "DELETE /m");
  EXPECT_EQ(logged[2].line(), "GET /m");
  EXPECT_EQ(header_names(logged[2]), (std::vector<std::string>{"Host"}));
}

TEST(HttpClient, ReadsStatusReasonHeadersAndBody) {
  SkillsServerStandIn server;
  // The raw rules spell out the status line to cover the sources of the reason: an empty one on
  // 404 becomes the standard "Not Found", a given one is kept as sent, and 599, which has no
  // standard phrase, stays empty.
  server.rules(Json::array({
      {{"path", "/json"}, {"status", 404}, {"body", {{"a", 1}}}, {"headers", {{"X-Tag", "t"}}}},
      {{"path", "/bare"}, {"raw", "HTTP/1.1 404 \r\nContent-Length: 2\r\n\r\nno"}},
      {{"path", "/own"}, {"raw", "HTTP/1.1 299 Fine Here\r\nContent-Length: 0\r\n\r\n"}},
      {{"path", "/odd"}, {"raw", "HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n"}},
  }));
  auto json = perform(get(server.url() + "/json"));
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.reason, "Not Found");
  EXPECT_EQ(json.body, R"({"a": 1})");
  ASSERT_TRUE(json.header("x-tag"));
  EXPECT_EQ(*json.header("X-TAG"), "t");
  // The server writes a space after the colon, so {"a": 1} is 8 bytes.
  EXPECT_EQ(json.content_length(), 8u);

  struct Case {
    std::string path;
    int status;
    std::string reason;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"/bare", 404, "Not Found", "no"},
                                         {"/own", 299, "Fine Here", ""},
                                         {"/odd", 599, "", ""}}) {
    auto r = perform(get(server.url() + c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.reason, c.reason) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(HttpClient, RedirectsFollowedUpToTheLimitOnly) {
  SkillsServerStandIn server;
  // A second server has its own URL and so counts as another origin for the redirect from /away.
  SkillsServerStandIn other;
  other.rules(Json::array({{{"path", "/there"}, {"status", 200}, {"body", "other"}}}));
  server.rules(Json::array({
      {{"path", "/a"}, {"status", 302}, {"headers", {{"Location", "b"}}}},
      {{"path", "/b"}, {"status", 307}, {"headers", {{"Location", "/c?q=1"}}}},
      {{"path", "/c"}, {"status", 200}, {"body", "done"}},
      {{"path", "/loop"}, {"status", 301}, {"headers", {{"Location", "/loop"}}}},
      {{"path", "/see"}, {"status", 303}, {"headers", {{"Location", "/c"}}}},
      {{"path", "/away"}, {"status", 308}, {"headers", {{"Location", other.url() + "/there"}}}},
  }));

  // With default options a redirect is handed back as the answer, its Location left relative as
  // the server sent it.
  auto as_is = perform(get(server.url() + "/a"));
  EXPECT_EQ(as_is.status, 302);
  EXPECT_EQ(*as_is.header("location"), "b");

  auto followed = perform(get(server.url() + "/a"), {.max_redirects = 3});
  EXPECT_EQ(followed.status, 200);
  // The server encodes a string body as JSON, hence the quotes around the word.
  EXPECT_EQ(followed.body, "\"done\"");

  // Running out of redirects is not an error: the last 301 is returned. A limit of 2 means three
  // requests to /loop, the first one plus two followed.
  auto capped = perform(get(server.url() + "/loop"), {.max_redirects = 2});
  EXPECT_EQ(capped.status, 301);

  // A 303 turns a PUT into a GET without its body.
  perform({.method = "PUT",
           .url = server.url() + "/see",
           .headers = {{"content-type", "text/plain"}, {"authorization", "Bearer s"}},
           .body = "x"},
          {.max_redirects = 1});
  // The token stays with its origin.
  auto moved = perform(
      {.url = server.url() + "/away", .headers = {{"authorization", "Bearer s"}, {"X-Keep", "k"}}},
      {.max_redirects = 1});
  EXPECT_EQ(moved.body, "\"other\"");

  auto lines = server.request_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /a", "GET /a", "GET /b", "GET /c?q=1",
                                             "GET /loop", "GET /loop", "GET /loop", "PUT /see",
                                             "GET /c", "GET /away"}));
  // Index 8 is the GET /c that followed PUT /see; adding a request earlier in the test shifts it.
  // The content type goes away with the body, while the authorization stays because the origin is
  // the same.
  auto after_see = server.requests()[8];
  EXPECT_EQ(after_see.body, "");
  EXPECT_EQ(after_see.header("content-type"), std::nullopt);
  EXPECT_EQ(after_see.header("authorization"), "Bearer s");
  auto there = other.requests().at(0);
  EXPECT_EQ(there.header("authorization"), std::nullopt);
  EXPECT_EQ(there.header("x-keep"), "k");
}

TEST(HttpClient, TransportFailuresSayWhetherTheHeadHadCome) {
  SkillsServerStandIn server;
  server.rules(Json::array({
      {{"path", "/silent"}, {"silent", true}},
      {{"path", "/cut"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
      {{"path", "/big"}, {"status", 200}, {"body", std::string(100, 'x')}},
  }));
  // Copied out so that it outlives its server, which is destroyed at the end of the block. The
  // later request then finds nobody listening.
  std::string closed_url;
  {
    SkillsServerStandIn gone;
    closed_url = gone.url();
  }

  auto silent =
      failure_of(get(server.url() + "/silent"), {.total_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->text.starts_with("GET " + server.url() + "/silent: ")) << silent->text;
  EXPECT_NE(silent->text.find("timed out"), std::string::npos) << silent->text;
  EXPECT_FALSE(silent->answered);

  auto refused = failure_of(get(closed_url + "/x"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->answered);

  // The head promises 10 bytes and 3 arrive, so this fails after the answer began.
  auto cut = failure_of(get(server.url() + "/cut"));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->answered) << cut->text;

  // The 100 letters exceed the limit of 10. The head has already come by then, so the failure
  // counts as answered.
  auto big = failure_of(get(server.url() + "/big"), {.max_body = 10});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->text, "GET " + server.url() + "/big: réponse de plus de 10 octets");
  EXPECT_TRUE(big->answered);

  // An unsupported scheme is reported as the same exception type, with no answer.
  auto bad = failure_of(get("ftp://127.0.0.1/x"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->answered);
}

TEST(HttpClient, LowSpeedLimitEndsADribblingBody) {
  SkillsServerStandIn server;
  // One byte, then three seconds of silence: well under 100 bytes per second for the one-second
  // period, so the limit trips before the second chunk is due.
  server.rules(Json::array(
      {{{"path", "/slow"}, {"chunks", {{{"data", "a"}, {"pause_ms", 3000}}, {{"data", "b"}}}}}}));
  auto slow = failure_of(
      get(server.url() + "/slow"),
      {.low_speed = LowSpeed{.bytes_per_second = 100, .period = std::chrono::seconds(1)}});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->answered) << slow->text;
}

TEST(HttpClient, AnAbortOrAStallEndsASilentExchange) {
  SkillsServerStandIn server;
  server.rules(Json::array({
      {{"path", "/silent"}, {"silent", true}},
      {{"path", "/stalled"}, {"chunks", {{{"data", "abc"}, {"pause_ms", 5000}}}}, {"length", 100}},
  }));
  const auto stall = std::chrono::milliseconds(500);
  for (std::string path : {"/silent", "/stalled"}) {
    SCOPED_TRACE(path);
    // /silent sends nothing at all, while /stalled sends its head and 3 of 100 bytes before
    // pausing. The same interruption must therefore report a different answered flag.
    const bool answered = path == "/stalled";
    // Another thread stops it while nothing comes; no limit of its own would end it.
    auto abort = std::make_shared<Abort>();
    std::thread stopper([abort] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      abort->abort();
    });
    auto aborted = failure_of(get(server.url() + path), {.abort = abort});
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread terminates the program.
    stopper.join();
    ASSERT_TRUE(aborted);
    EXPECT_EQ(aborted->text, "GET " + server.url() + path + ": transfert annulé");
    EXPECT_TRUE(aborted->cancelled);
    EXPECT_EQ(aborted->answered, answered);

    // The 500 ms limit shows up in the message as 0.5 s. It runs out long before the 5 s pause of
    // /stalled ends.
    auto stalled = failure_of(get(server.url() + path), {.stall_timeout = stall});
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->text, "GET " + server.url() + path + ": aucun octet reçu pendant 0.5 s");
    EXPECT_FALSE(stalled->cancelled);
    EXPECT_EQ(stalled->answered, answered);
  }
  // Aborted before it starts: no request at all.
  const std::size_t before = server.requests().size();
  auto abort = std::make_shared<Abort>();
  abort->abort();
  // An abort stays set, so one made beforehand still cancels the exchange. The unchanged request
  // count proves that nothing reached the server.
  EXPECT_TRUE(failure_of(get(server.url() + "/silent"), {.abort = abort})->cancelled);
  EXPECT_EQ(server.requests().size(), before);
}

TEST(HttpClient, SinkProgressAndStoppingAtTheHead) {
  SkillsServerStandIn server;
  server.rules(Json::array({
      {{"path", "/parts"},
       {"chunks",
        {{{"data", "abc"}, {"pause_ms", 50}},
         {{"data", "defg"}, {"pause_ms", 50}},
         {{"data", "h"}}}}},
      // The head comes at once, the body never does.
      {{"path", "/stall"}, {"chunks", {{{"data", ""}, {"pause_ms", 5000}}}}, {"length", 100}},
  }));

  std::string taken;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto r = perform(
      get(server.url() + "/parts"),
      {.sink =
           [&](std::string_view chunk) {
             // Returning true asks for more. The chunks are joined because their boundaries need
             // not match the pieces the server sent.
             taken += chunk;
             return true;
           },
       .progress = [&](std::uint64_t n,
                       std::optional<std::uint64_t> total) { seen.emplace_back(n, total); }});
  EXPECT_EQ(taken, "abcdefgh");
  // Bytes given to a sink are not also kept in the response.
  EXPECT_EQ(r.body, "");
  ASSERT_FALSE(seen.empty());
  // The last report covers the whole body: 3 + 4 + 1 = 8 bytes received out of a known total of 8.
  EXPECT_EQ(seen.back(), std::make_pair(std::uint64_t{8}, std::optional<std::uint64_t>{8}));
  // Counts must strictly grow, so a repeated report with no new bytes fails.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);

  // A sink that refuses its first chunk ends the transfer with the same text and flag as an Abort.
  auto cancel =
      failure_of(get(server.url() + "/parts"), {.sink = [](std::string_view) { return false; }});
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->cancelled);
  EXPECT_EQ(cancel->text, "GET " + server.url() + "/parts: transfert annulé");

  int heads = 0;
  // Returning false from on_head, as happens here for status 200, ends the exchange normally and
  // perform returns the head with an empty body. The 3 s timeout is shorter than the server's 5 s
  // pause, so a client that waited for the body would throw instead.
  auto head_only = perform(get(server.url() + "/stall"), {.total_timeout = std::chrono::seconds(3),
                                                          .on_head = [&](const Head& h) {
                                                            ++heads;
                                                            return h.status != 200;
                                                          }});
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(head_only.status, 200);
  EXPECT_EQ(head_only.content_length(), 100u);
  EXPECT_EQ(head_only.body, "");
}

TEST(HttpClient, HttpsTrustsTheSystemStoreOrSslCertFile) {
  test::TempDir certs;
  auto cert = test::make_self_signed(certs.path());
  // Target of the downgrade redirect; its log must stay empty.
  SkillsServerStandIn plain;
  SkillsServerStandIn server({.tls = cert});
  server.rules(Json::array({
      {{"path", "/ok"}, {"status", 200}, {"body", "tls"}},
      {{"path", "/down"}, {"status", 302}, {"headers", {{"Location", plain.url() + "/x"}}}},
  }));
  {
    // Without the variable the self-signed certificate is not trusted, so the exchange fails in
    // the TLS handshake, before any HTTP head.
    ScopedEnv none("SSL_CERT_FILE", std::nullopt);
    auto refused = failure_of(get(server.url() + "/ok"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->answered);
  }
  // The certificate serves as its own authority. The variable changes between two calls in one
  // process, so the client must not hold on to the earlier setting.
  ScopedEnv trusted("SSL_CERT_FILE", cert.cert.string());
  EXPECT_EQ(perform(get(server.url() + "/ok")).body, "\"tls\"");
  // Three redirects are allowed, yet the step from https to http is refused with an error rather
  // than returned as a 302. The message names both the original URL and the target.
  auto down = failure_of(get(server.url() + "/down"), {.max_redirects = 3});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->text, "GET " + server.url() + "/down: redirection refusée de https vers http : " +
                            plain.url() + "/x");
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClient, FetchRunsOffTheCallersThread) {
  SkillsServerStandIn server;
  server.rules(Json::array({{{"path", "/f"}, {"status", 201}}}));
  boost::asio::io_context io;
  // Neither coroutine makes progress until io.run() drives the context. It returns once both have
  // finished, so the get() calls below do not block.
  auto ok = boost::asio::co_spawn(io, fetch(get(server.url() + "/f")), boost::asio::use_future);
  auto failed = boost::asio::co_spawn(io, fetch(get("ftp://x/")), boost::asio::use_future);
  io.run();
  EXPECT_EQ(ok.get().status, 201);
  // The exception thrown inside the coroutine is stored in the future and rethrown here with its
  // type intact, leaving the other request unaffected.
  EXPECT_THROW(failed.get(), TransportError);
}
