#include "core/skills_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/log.hpp"
#include "core/core.hpp"
#include "core/skills.hpp"
#include "support/skills_server.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::skills_sync::Client;
using pelko::test::Json;
using pelko::test::read_text;
using pelko::test::ScopedEnv;
using pelko::test::SkillsServerStandIn;
using pelko::test::TempDir;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// An upper bound for every wait, not an expected duration: a passing test goes on as soon as its
// result is there, and a hang becomes a failure.
constexpr std::chrono::seconds kPatience{60};

// Runs tasks on one thread of its own.
struct Runtime {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no task is pending; without it the thread could end before
  // the first start.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Guards signals, which the test thread fills and the loop thread reads at the end.
  std::mutex mutex;
  // Signals are kept until the Runtime goes, because the slot bound to a task refers to its signal
  // and must not outlive it.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
  // Declared last, so the loop, the guard and the mutex exist before the thread uses them.
  std::thread thread{[this] { io.run(); }};

  // A task still waiting for an HTTP exchange would be woken from that exchange's thread
  // after the loop is gone: cancelling the tasks first unhooks them.
  ~Runtime() {
    std::promise<void> cancelled;
    // The signals are emitted on the loop's own thread, where the tasks run, since a cancellation
    // signal is not made for use from two threads at once.
    boost::asio::post(io, [&] {
      std::lock_guard lock(mutex);
      for (auto& s : signals) s->emit(boost::asio::cancellation_type::terminal);
      cancelled.set_value();
    });
    // Stopping before the posted handler has run could leave the tasks uncancelled. The wait also
    // keeps the promise and the captured references alive for it. The stop that follows is needed
    // because the work guard would otherwise keep the thread running.
    cancelled.get_future().wait();
    io.stop();
    thread.join();
  }

  // Puts the task on the loop and returns at once; the future carries its value or its exception.
  // The signal is stored before the task is spawned, so the destructor reaches every task that was
  // started.
  template <class T>
  std::future<T> start(async::awaitable<T> op) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    {
      std::lock_guard lock(mutex);
      signals.push_back(signal);
    }
    return boost::asio::co_spawn(
        io, std::move(op),
        boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
  }
  // Blocks the calling thread, so it must not be called from the loop thread, which would wait for
  // itself. After a timeout the task is still there, and the destructor cancels it.
  template <class T>
  T run(async::awaitable<T> op) {
    auto f = start(std::move(op));
    if (f.wait_for(kPatience) != std::future_status::ready) throw Error("the task hung");
    return f.get();
  }
  // The whole chain of what the task throws, or "no error".
  template <class T>
  std::string error(async::awaitable<T> op) {
    // A hang comes back as text too, "the task hung", so the comparison in the test shows it.
    try {
      run(std::move(op));
    } catch (const std::exception& e) {
      return display(e);
    }
    return "no error";
  }
};

Client client_for(const SkillsServerStandIn& s,
                  std::chrono::milliseconds timeout = skills_sync::kRequestTimeout) {
  return Client::create({s.url(), s.token()}, timeout);
}

// The address is checked when the client is made, so no server and no Runtime are needed here.
std::string create_error(const std::string& url) {
  try {
    Client::create({url, "t"});
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

// With listed false the server holds the version but leaves it out of its list. That plays another
// PC storing a number between this PC's list request and its own PUT.
Json version(std::uint32_t n, const std::string& text, std::uint64_t at = 1, bool listed = true) {
  return {{"version", n}, {"text", text}, {"publishedAt", at}, {"listed", listed}};
}

// The pair is the version and its time. Without one the "current" key is left out altogether
// rather than set to null.
Json skill(const std::string& id, Json versions, std::optional<std::pair<int, int>> current = {}) {
  Json s = {{"id", id}, {"versions", std::move(versions)}};
  if (current) s["current"] = {{"version", current->first}, {"at", current->second}};
  return s;
}

Json seed(Json skills) { return {{"skills", std::move(skills)}}; }

// Every file under the folder with its content and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> files_under(const fs::path& dir) {
  // The modification time is kept beside the content, so a file rewritten with the same text still
  // makes two snapshots differ.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = {read_text(e.path()), e.last_write_time()};
  return out;
}

// Log records of the skill sync target while it lives.
class LogCapture {
 public:
  // Each record becomes one string of level, target and message, the form the tests compare. The
  // sink holds a pointer to this object and replaces any earlier one, so two captures cannot be
  // used together.
  LogCapture() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
    });
  }
  // Unhooks the sink first, while the mutex and the lines it writes to still exist.
  ~LogCapture() { log::set_sink({}); }
  // Returns a copy made under the lock, because runs in the background may go on adding records.
  Lines lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Polls until `count` records are there; returns what is there by then.
  Lines wait_for(std::size_t count) const {
    // The result can hold more records than asked for, or fewer after the deadline, so check its
    // size before indexing.
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (lines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lines();
  }

 private:
  mutable std::mutex mutex_;
  Lines lines_;
};

// A core whose skills server is the stand-in.
struct SyncRig {
  // The order of the members matters. The folder comes first and outlives the core that works in
  // it; the runtime comes last, so its tasks are cancelled before the server, the store and the
  // core are destroyed.
  TempDir root;
  Core core = Core::create(root / "config", 7777);
  SkillStore store = core.skills();
  SkillsServerStandIn server;
  Runtime rt;

  explicit SyncRig(Json server_seed = Json::object()) : server({.seed = std::move(server_seed)}) {
    // A new core has no skills server, and a run would then give no report at all.
    core.set_skills_server(SkillsServer{server.url(), server.token()});
  }
  // An empty optional means that no server is set. The constructor sets one, so here that is an
  // error and not a result to compare.
  SyncReport sync() {
    auto report = rt.run(core.sync_skills());
    if (!report) throw Error("no server set");
    return *report;
  }
  // Versions that an earlier run left in step with the server.
  void in_step(std::initializer_list<std::uint32_t> versions, const std::string& id = "x") const {
    // Marks are local and cost no request. A marked version is not sent again, which lets a test
    // look at the pointers or at one unmarked version alone.
    for (std::uint32_t v : versions) store.mark_on_server(id, v);
  }
  // Reads the file itself rather than asking the store, so that the final newline is checked as
  // well.
  std::string text(std::uint32_t v, const std::string& id = "x") const {
    return read_text(store.root() / id / fmt::format("v{}.md", v));
  }
  // Gives a null value when the server does not hold the skill.
  Json server_skill(const std::string& id = "x") const {
    Json state = server.state();
    for (const auto& s : state["skills"])
      if (s["id"] == id) return s;
    return nullptr;
  }
};

}  // namespace

// ---- the client ----

TEST(SkillsClient, AddressRules) {
  // Blanks around the address and the slashes at its end are removed before it is kept.
  EXPECT_EQ(Client::create({" \thttps://h.example/base// \n", "t"}).base(),
            "https://h.example/base");
  EXPECT_EQ(Client::create({"http://127.0.0.1:9", "t"}).base(), "http://127.0.0.1:9");
  for (std::string url : {"HTTPS://h.example", "Https://h.example", "ftp://h.example", "h.example",
                          "", "  ", "https://", "https:///", "http://", "wss://h.example"})
    EXPECT_EQ(create_error(url), "l'adresse du serveur doit commencer par https://") << url;
}

TEST(SkillsClient, HeadersAndBodiesByteForByte) {
  SkillsServerStandIn server;
  Runtime rt;
  // The blanks and slashes added here must not reach the wire; the Host and authorization headers
  // below show that they do not.
  Client client = Client::create({"  " + server.url() + "//  ", "  " + server.token() + " "});
  rt.run(client.get("/v2/skills"));
  Json version_body = {{"text", "é \"t\"\n"}, {"publishedAt", 5}};
  EXPECT_TRUE(rt.run(client.put("/v2/skills/x/1", version_body)));
  Json pointer_body = {{"version", 1}, {"at", std::uint64_t{1700000000000}}};
  EXPECT_TRUE(rt.run(client.put("/v2/skills/x/current", pointer_body)));

  auto logged = server.requests();
  ASSERT_EQ(logged.size(), 3u);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  std::string host = server.url().substr(std::string("http://").size());
  EXPECT_EQ(logged[0].line(), "GET /v2/skills");
  // The whole list is compared, so the order and the letter case of the names count, and a GET
  // must not carry a content type.
  EXPECT_EQ(logged[0].headers, (Headers{{"Host", host}, {"authorization", "Bearer token-1"}}));
  EXPECT_EQ(logged[1].line(), "PUT /v2/skills/x/1");
  EXPECT_EQ(logged[1].headers,
            (Headers{{"Host", host},
                     {"authorization", "Bearer token-1"},
                     {"content-type", "application/json"},
                     {"Content-Length", std::to_string(logged[1].body.size())}}));
  // Keys go out in alphabetical order whatever order they were written in. The accented letter
  // stays as UTF-8, while quotes and the newline are escaped.
  EXPECT_EQ(logged[1].body, "{\"publishedAt\":5,\"text\":\"é \\\"t\\\"\\n\"}");
  EXPECT_EQ(logged[2].line(), "PUT /v2/skills/x/current");
  EXPECT_EQ(logged[2].body, "{\"at\":1700000000000,\"version\":1}");
}

TEST(SkillsClient, StatusMappings) {
  SkillsServerStandIn server;
  Runtime rt;
  Client client = client_for(server);
  struct Case {
    std::string method;
    int status;
    std::string outcome;  // "none", "true", "false", a value's text, or the error's chain
  };
  // One status can mean different things by method: 404 is "no value" for a GET but an error for a
  // PUT, and 409 is a plain false. Success is narrow too: 202 and 204 are refused although they
  // are in the 200 range.
  std::vector<Case> cases = {
      {"GET", 200, R"({"a":[1]})"},
      {"GET", 404, "none"},
      {"GET", 401, "jeton refusé par le serveur"},
      {"GET", 403, "le serveur a répondu 403"},
      {"GET", 204, "le serveur a répondu 204"},
      {"GET", 302, "le serveur a répondu 302"},  // not followed
      {"GET", 500, "le serveur a répondu 500"},
      {"PUT", 200, "true"},
      {"PUT", 201, "true"},
      {"PUT", 409, "false"},
      {"PUT", 404, "le serveur ne connaît pas ce skill"},
      {"PUT", 401, "jeton refusé par le serveur"},
      {"PUT", 403, "le serveur a répondu 403"},
      {"PUT", 202, "le serveur a répondu 202"},
      {"PUT", 302, "le serveur a répondu 302"},
  };
  for (const auto& c : cases) {
    Json rule = {{"method", c.method}, {"path", "/v2/skills/s"}, {"status", c.status}};
    if (c.status == 200 && c.method == "GET") rule["body"] = {{"a", {1}}};
    // A client that followed this address would make one more request, which the count after the
    // loop would show.
    if (c.status == 302) rule["headers"] = {{"Location", "/v2/skills/elsewhere"}};
    server.rules(Json::array({rule}));
    std::string got;
    try {
      if (c.method == "GET") {
        auto v = rt.run(client.get("/v2/skills/s"));
        got = v ? v->dump() : "none";
      } else {
        got = rt.run(client.put("/v2/skills/s", Json::object())) ? "true" : "false";
      }
    } catch (const std::exception& e) {
      got = display(e);
    }
    EXPECT_EQ(got, c.outcome) << c.method << " " << c.status;
  }
  // One request per call: no redirect was followed.
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST(SkillsClient, BodiesThatCannotBeRead) {
  SkillsServerStandIn server;
  Runtime rt;
  Client client = client_for(server);
  // The lengths are chosen by hand: "twice" is 13 bytes of JSON and a space, 14 in all, while
  // "cut" announces 50 bytes and sends 4 before the end.
  server.rules(Json::array({
      {{"path", "/v2/skills/empty"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
      {{"path", "/v2/skills/twice"},
       {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"a\":1,\"a\":2} "}},
      {{"path", "/v2/skills/cut"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\""}},
  }));
  // An empty body with status 200 is an error, not the "no value" that a 404 gives.
  EXPECT_TRUE(rt.error(client.get("/v2/skills/empty")).starts_with("invalid JSON at byte"));
  // The strict reader keeps a repeated key as a marker that the record readers refuse.
  auto twice = rt.run(client.get("/v2/skills/twice"));
  ASSERT_TRUE(twice);
  EXPECT_TRUE(json::is_duplicate_marker((*twice)["a"]));
  // After the head, a broken body is the transport's own error.
  std::string cut = rt.error(client.get("/v2/skills/cut"));
  // The text lacks the "serveur injoignable" prefix, as the server had already begun to answer.
  EXPECT_TRUE(cut.starts_with("GET " + server.url() + "/v2/skills/cut: ")) << cut;
}

TEST(SkillsClient, UnreachableServers) {
  SkillsServerStandIn server;
  // The server takes the request and gives no answer, so only the client's own time limit ends the
  // wait.
  server.rules(Json::array({{{"path", "/v2/skills"}, {"silent", true}}}));
  Runtime rt;
  // The 20 s, shortened.
  Client silent = client_for(server, std::chrono::milliseconds(300));
  std::string get = rt.error(silent.get("/v2/skills"));
  EXPECT_TRUE(get.starts_with("serveur injoignable: GET " + server.url() + "/v2/skills: ")) << get;
  EXPECT_NE(get.find("timed out"), std::string::npos) << get;
  std::string put = rt.error(silent.put("/v2/skills", Json::object()));
  EXPECT_TRUE(put.starts_with("serveur injoignable: PUT ")) << put;

  std::string closed;
  {
    SkillsServerStandIn gone;
    closed = gone.url();
  }
  EXPECT_TRUE(rt.error(Client::create({closed, "t"}).get("/v2/skills"))
                  .starts_with("serveur injoignable: GET "));

  TempDir certs;
  SkillsServerStandIn tls({.tls = test::make_self_signed(certs.path())});
  // Clears the variable for this scope, so that a certificate file named in the environment has no
  // part in the check.
  ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
  std::string refused = rt.error(client_for(tls).get("/v2/skills"));
  EXPECT_TRUE(refused.starts_with("serveur injoignable: GET https://")) << refused;
  // The connection fails before any request is sent, so the token does not reach a server whose
  // certificate is refused.
  EXPECT_TRUE(tls.requests().empty());
}

TEST(SkillsClient, StrictListReader) {
  auto error_of = [](std::string_view text) {
    try {
      skills_sync::read_list(json::parse_strict(text));
    } catch (const Error& e) {
      return e.message();
    }
    return std::string("no error");
  };
  // Unknown keys such as "x", "more" and publishedAt are passed over, and a null "current" reads
  // the same as a missing one.
  auto list = skills_sync::read_list(json::parse_strict(
      R"({"skills":[{"id":"a","versions":[{"version":2,"publishedAt":9}],"current":{"version":2,"at":7},"x":1},)"
      R"({"id":"b","versions":[],"current":null},{"id":"c","versions":[]}],"more":true})"));
  EXPECT_EQ(list,
            (std::vector<skills_sync::RemoteSkill>{
                {"a", {{2}}, skills_sync::RemoteCurrent{2, 7}}, {"b", {}, {}}, {"c", {}, {}}}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Values are not converted: "1" as text is a wrong type, and so is -1. 4294967296 is 2^32, one
  // more than 32 bits can hold, so it has the right type but is out of range.
  for (const auto& c : std::vector<Case>{
           {R"({})", "missing field `skills`"},
           {R"({"skills":{}})", "invalid type for field `skills`: expected an array"},
           {R"({"skills":[1]})", "invalid type: expected an object"},
           {R"({"skills":[{"versions":[]}]})", "missing field `id`"},
           {R"({"skills":[{"id":"a","id":"b","versions":[]}]})", "duplicate field `id`"},
           {R"({"skills":[{"id":"a"}]})", "missing field `versions`"},
           {R"({"skills":[{"id":"a","versions":[{"version":"1"}]}]})",
            "invalid type for field `version`: expected an unsigned integer"},
           {R"({"skills":[{"id":"a","versions":[{"version":4294967296}]}]})",
            "invalid value for field `version`: 4294967296 is out of range"},
           {R"({"skills":[{"id":"a","versions":[],"current":{"version":1}}]})",
            "missing field `at`"},
           {R"({"skills":[{"id":"a","versions":[],"current":{"version":1,"at":-1}}]})",
            "invalid type for field `at`: expected an unsigned integer"},
       })
    EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// ---- the synchronisation ----

TEST(SkillsSync, SkillOnlyOnTheServerIsFetchedWithItsPointer) {
  // The second text has blanks around it to show that the store trims a text and ends it with one
  // newline.
  SyncRig rig(seed({skill("x", {version(1, "one"), version(2, " two \n")}, {{2, 1000}})}));
  SyncReport report = rig.sync();
  EXPECT_EQ(report.summary(), "reçu x v1, x v2, x → v2");
  EXPECT_EQ(rig.text(1), "one\n");
  EXPECT_EQ(rig.text(2), "two\n");
  // The pointer keeps the server's time, 1000, rather than the time of the run, so that later
  // comparisons of times stay true between PCs.
  EXPECT_EQ(rig.store.current_at("x"), (CurrentVersion{2, 1000}));
  EXPECT_EQ(rig.server.request_lines(),
            (Lines{"GET /v2/skills", "GET /v2/skills/x/1", "GET /v2/skills/x/2"}));
}

TEST(SkillsSync, SkillOnlyHereIsSentThenItsPointer) {
  SyncRig rig;
  rig.store.publish("x", "one");
  rig.store.publish("x", "two");
  // Taken before the run: the bodies sent must carry these local times, not the moment of sending.
  auto local = rig.store.versions("x");
  auto pointer = *rig.store.current_at("x");

  SyncReport report = rig.sync();
  // The pointer is sent too, as the last request shows, but it gets no entry because the server
  // had none to change.
  EXPECT_EQ(report, (SyncReport{{}, {"x v1", "x v2"}, {}}));
  EXPECT_EQ(rig.server.request_lines(), (Lines{"GET /v2/skills", "PUT /v2/skills/x/1",
                                               "PUT /v2/skills/x/2", "PUT /v2/skills/x/current"}));
  auto logged = rig.server.requests();
  EXPECT_EQ(logged[1].body,
            fmt::format(R"({{"publishedAt":{},"text":"one\n"}})", local[0].published_at));
  EXPECT_EQ(logged[3].body, fmt::format(R"({{"at":{},"version":2}})", pointer.since));
  EXPECT_EQ(rig.server_skill()["current"], (Json{{"at", pointer.since}, {"version", 2}}));
}

TEST(SkillsSync, SummariesAndARunInStep) {
  SyncRig rig(seed({skill("x", {version(1, "a"), version(2, "b")})}));
  // Writes a version under a chosen number without setting a pointer, so the summary names
  // versions alone.
  rig.store.replace("x", 3, "c");
  EXPECT_EQ(rig.sync().summary(), "reçu x v1, x v2 · envoyé x v3");

  // A run with nothing to do must not even rewrite a file with the same content.
  auto before = files_under(rig.store.root());
  std::size_t requests = rig.server.requests().size();
  EXPECT_EQ(rig.sync().summary(), "à jour");
  EXPECT_EQ(rig.server.requests().size(), requests + 1);  // the list alone
  EXPECT_EQ(files_under(rig.store.root()), before);
  EXPECT_EQ(SyncReport{}.summary(), "à jour");
  EXPECT_EQ((SyncReport{{"x v1"}, {}, {"x v3 → v4", "y v1 → v2"}}).summary(),
            "reçu x v1 · conflit résolu en republiant x v3 → v4, y v1 → v2");
}

TEST(SkillsSync, CurrentPointers) {
  // The later time wins and a tie goes to the local side. When both sides name the same version
  // nothing happens, even if their times differ: 50 stays 50 here against the server's 90.
  struct Case {
    std::string name;
    std::optional<std::pair<int, int>> local;  // version, time
    std::optional<std::pair<int, int>> server;
    SyncReport report;
    // Kept apart from the report, because a pointer the server lacks is sent without being
    // reported.
    bool pointer_put;
    std::optional<CurrentVersion> after;
  };
  std::vector<Case> cases = {
      {"none on either side", {}, {}, {}, false, {}},
      {"only the server's", {}, {{2, 50}}, {{"x → v2"}, {}, {}}, false, CurrentVersion{2, 50}},
      {"only ours: sent without an entry", {{1, 50}}, {}, {}, true, CurrentVersion{1, 50}},
      {"same version, other times", {{1, 50}}, {{1, 90}}, {}, false, CurrentVersion{1, 50}},
      {"the server's is later",
       {{1, 50}},
       {{2, 51}},
       {{"x → v2"}, {}, {}},
       false,
       CurrentVersion{2, 51}},
      {"equal times: ours wins",
       {{1, 50}},
       {{2, 50}},
       {{}, {"x → v1"}, {}},
       true,
       CurrentVersion{1, 50}},
      {"ours is later", {{1, 60}}, {{2, 50}}, {{}, {"x → v1"}, {}}, true, CurrentVersion{1, 60}},
  };
  for (const auto& c : cases) {
    SyncRig rig(seed({skill("x", {version(1, "a"), version(2, "b")}, c.server)}));
    // Both sides hold the same texts and both versions are marked, so any request after the list
    // can only concern the pointer.
    rig.store.replace("x", 1, "a");
    rig.store.replace("x", 2, "b");
    rig.in_step({1, 2});
    if (c.local) rig.store.set_current("x", c.local->first, c.local->second);
    EXPECT_EQ(rig.sync(), c.report) << c.name;
    Lines expected = {"GET /v2/skills"};
    if (c.pointer_put) expected.push_back("PUT /v2/skills/x/current");
    EXPECT_EQ(rig.server.request_lines(), expected) << c.name;
    EXPECT_EQ(rig.store.current_at("x"), c.after) << c.name;
    if (c.pointer_put) {
      EXPECT_EQ(rig.server_skill()["current"],
                (Json{{"at", c.local->second}, {"version", c.local->first}}))
          << c.name;
    }
  }
}

TEST(SkillsSync, ConflictRepublishesTheLocalText) {
  // Another PC stored its own version 3 after... the list shows 1 and 2 only.
  SyncRig rig(seed({skill(
      "x", {version(1, "one"), version(2, "two"), version(3, "theirs", 1, false)}, {{2, 1}})}));
  // Each publish moves the pointer, so it stands on 3. That number is unmarked and gets sent, but
  // the server already holds another text there and refuses it.
  for (auto text : {"one", "two", "ours"}) rig.store.publish("x", text);
  rig.in_step({1, 2});

  SyncReport report = rig.sync();
  // The local text moves from 3 to the next number, 4, and the pointer follows because it stood on
  // 3.
  EXPECT_EQ(report, (SyncReport{{}, {"x → v4"}, {"x v3 → v4"}}));
  EXPECT_EQ(rig.server.request_lines(),
            (Lines{"GET /v2/skills", "PUT /v2/skills/x/3", "GET /v2/skills/x/3",
                   "PUT /v2/skills/x/4", "PUT /v2/skills/x/current"}));
  // Number 3 now has the server's text here as well: a number stored on the server is not
  // overwritten, the local side gives way.
  EXPECT_EQ(rig.text(3), "theirs\n");
  EXPECT_EQ(rig.text(4), "ours\n");
  EXPECT_EQ(rig.store.current_at("x")->version, 4u);
  Json sent = Json::parse(rig.server.requests()[3].body);
  EXPECT_EQ(sent["text"], "ours\n");
  // Only the type is checked, as the time of republishing is not known to the test.
  EXPECT_TRUE(sent["publishedAt"].is_number_unsigned());
  EXPECT_EQ(rig.server_skill()["current"]["version"], 4);
}

TEST(SkillsSync, ConflictLeavesARollbackInForce) {
  SyncRig rig(seed({skill(
      "x", {version(1, "one"), version(2, "two"), version(3, "theirs", 1, false)}, {{2, 1}})}));
  for (auto text : {"one", "two", "rolled away"}) rig.store.publish("x", text);
  rig.in_step({1, 2});
  // The pointer goes back to 2 while version 3 stays in the store, so 3 is still sent and still
  // meets the conflict.
  rig.store.rollback("x", 2);
  // The raw file includes the time, so writing the same version again with a new time would be
  // noticed.
  std::string pointer = read_text(rig.store.root() / "x" / "current");

  SyncReport report = rig.sync();
  EXPECT_EQ(report, (SyncReport{{}, {}, {"x v3 → v4"}}));
  EXPECT_EQ(rig.server.request_lines(), (Lines{"GET /v2/skills", "PUT /v2/skills/x/3",
                                               "GET /v2/skills/x/3", "PUT /v2/skills/x/4"}));
  EXPECT_EQ(rig.text(3), "theirs\n");
  EXPECT_EQ(rig.text(4), "rolled away\n");
  EXPECT_EQ(read_text(rig.store.root() / "x" / "current"), pointer);
  // Both sides name version 2, so the local pointer is not sent although its time differs.
  EXPECT_EQ(rig.server_skill()["current"], (Json{{"at", 1}, {"version", 2}}));
}

TEST(SkillsSync, TwoPcsPublishingOneNumberInTurnEndWithOneTextPerNumber) {
  SkillsServerStandIn server;
  Runtime rt;
  // Each PC has a folder, a core and a store of its own; they share nothing but the server.
  struct Pc {
    TempDir root;
    Core core = Core::create(root / "config", 7777);
    SkillStore store = core.skills();
  };
  Pc a, b;
  for (Pc* pc : {&a, &b}) pc->core.set_skills_server(SkillsServer{server.url(), server.token()});
  auto sync = [&](Pc& pc) { return rt.run(pc.core.sync_skills())->summary(); };

  a.store.publish("suite", "texte A");
  EXPECT_EQ(sync(a), "envoyé suite v1");
  // B numbers its own text 1 too, after A's run: the server lists 1 when B asks.
  b.store.publish("suite", "texte B");
  // A number in the server's list does not prove that the texts agree. B has no mark for 1, so it
  // sends its text, is refused, takes A's text as 1 and republishes its own as 2.
  EXPECT_EQ(sync(b), "envoyé suite → v2 · conflit résolu en republiant suite v1 → v2");
  EXPECT_EQ(sync(a), "reçu suite v2, suite → v2");
  // One more run on each side must find nothing to do, or the two PCs would keep sending versions
  // to each other.
  for (Pc* pc : {&a, &b}) {
    EXPECT_EQ(sync(*pc), "à jour");
    EXPECT_EQ(pc->store.read("suite", 1), "texte A\n");
    EXPECT_EQ(pc->store.read("suite", 2), "texte B\n");
    EXPECT_EQ(pc->store.current_at("suite")->version, 2u);
  }
  Json versions = server.state()["skills"][0]["versions"];
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["text"], "texte A\n");
  EXPECT_EQ(versions[1]["text"], "texte B\n");
}

TEST(SkillsSync, AStoreFromBeforeTheMarksThatMatchesTheServerCreatesNoVersion) {
  SyncRig rig(seed({skill("x", {version(1, "one"), version(2, "two\n")}, {{2, 5}})}));
  rig.store.replace("x", 1, "one");
  // Differs from the server's "two\n" in its blanks only, so both are the same text once trimmed
  // and no conflict arises.
  rig.store.replace("x", 2, "  two ");
  rig.store.set_current("x", 2, 5);
  auto versions = rig.store.versions("x");

  EXPECT_EQ(rig.sync().summary(), "à jour");
  // Without marks, each version is sent, refused because its number is taken, then fetched to
  // compare the texts. Equal texts just earn a mark.
  EXPECT_EQ(rig.server.request_lines(),
            (Lines{"GET /v2/skills", "PUT /v2/skills/x/1", "GET /v2/skills/x/1",
                   "PUT /v2/skills/x/2", "GET /v2/skills/x/2"}));
  EXPECT_EQ(rig.store.versions("x"), versions);
  EXPECT_EQ(rig.store.current_at("x"), (CurrentVersion{2, 5}));
  EXPECT_EQ(rig.store.on_server("x"), (std::vector<std::uint32_t>{1, 2}));

  // Marked now: the next run asks for the list alone.
  EXPECT_EQ(rig.sync().summary(), "à jour");
  // Five requests from the first run and one list from the second.
  EXPECT_EQ(rig.server.request_lines().size(), 6u);
}

TEST(SkillsSync, IdsTakenOnceValidOnly) {
  // The seed answers the request for version 1, while the rule below replaces the list alone.
  SyncRig rig(seed({skill("x", {version(1, "one")})}));
  // The list as the rule writes it: an invalid id, and "x" twice (the first entry counts).
  rig.server.rules(Json::array(
      {{{"method", "GET"},
        {"path", "/v2/skills"},
        {"status", 200},
        {"body", seed({skill("Bad_Id", {version(1, "z")}), skill("x", {version(1, "one")}),
                       skill("x", {version(7, "seven")})})}}}));
  // A folder in the local store whose name is no valid id must be passed over as well, not sent.
  fs::create_directories(rig.store.root() / "Upper");
  EXPECT_EQ(rig.sync().summary(), "reçu x v1");
  EXPECT_EQ(rig.server.request_lines(), (Lines{"GET /v2/skills", "GET /v2/skills/x/1"}));
}

TEST(SkillsSync, FailuresEndTheRun) {
  struct Case {
    std::string name;
    Json seed;
    Json rules;
    std::string error;
    std::optional<std::string> stored;  // what "x/v1.md" holds after the run
  };
  // A 404 is an error for the list, but for a single version it is passed over at first. The run
  // then fails at the pointer, which names version 5 that was not stored. A version without text
  // counts as an empty one, and its file holds a lone newline.
  std::vector<Case> cases = {
      {"list 404",
       Json::object(),
       Json::array({{{"path", "/v2/skills"}, {"status", 404}}}),
       "le serveur n'a pas de skills partagés (jeton non configuré ?)",
       {}},
      {"list without skills",
       Json::object(),
       Json::array({{{"path", "/v2/skills"}, {"drop", "skills"}}}),
       "missing field `skills`",
       {}},
      {"a pointer to a version the server answers 404",
       seed({skill("x", {version(5, "five")}, {{5, 9}})}),
       Json::array({{{"path", "/v2/skills/x/5"}, {"status", 404}}}),
       "unknown version 5 of skill x",
       {}},
      {"a version answer without text", seed({skill("x", {version(1, "one")}, {{1, 9}})}),
       Json::array({{{"path", "/v2/skills/x/1"}, {"drop", "text"}}}), "no error", "\n"},
      {"a token refused",
       Json::object(),
       Json::array({{{"path", "/v2/skills"}, {"status", 401}}}),
       "jeton refusé par le serveur",
       {}},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that no stored version or mark carries over.
    SyncRig rig(c.seed);
    rig.server.rules(c.rules);
    EXPECT_EQ(rig.rt.error(rig.core.sync_skills()), c.error) << c.name;
    if (c.stored) {
      EXPECT_EQ(rig.text(1), *c.stored) << c.name;
    }
  }
}

TEST(SkillsSync, RunsStartedTogetherRunOneAfterTheOther) {
  SyncRig rig;
  rig.store.publish("x", "one");
  // A slow list, so that a second run that did not wait would ask for it in the meantime.
  rig.server.rules(Json::array({{{"method", "GET"}, {"path", "/v2/skills"}, {"delay_ms", 300}}}));
  // Both tasks share one loop thread: the first is suspended on its slow list when the second
  // begins.
  auto first = rig.rt.start(rig.core.sync_skills());
  auto second = rig.rt.start(rig.core.sync_skills());
  // Waits with a limit first, since get() alone would block for ever on a hang.
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(first.get()->summary(), "envoyé x v1");
  EXPECT_EQ(second.get()->summary(), "à jour");
  // The second list comes after both PUTs. Had the runs overlapped, the two lists would stand side
  // by side.
  EXPECT_EQ(rig.server.request_lines(), (Lines{"GET /v2/skills", "PUT /v2/skills/x/1",
                                               "PUT /v2/skills/x/current", "GET /v2/skills"}));
}

TEST(SkillsSync, NoServerMeansNothingAtOnce) {
  TempDir root;
  Core core = Core::create(root / "config", 7777);
  Runtime rt;
  LogCapture logs;
  // A running synchronisation holds the lock: this one does not wait for it.
  auto running = core.inner().sync_lock.try_lock();
  ASSERT_TRUE(running);
  // Were the lock taken before the server is checked, this would wait until the patience ran out
  // and throw. No value differs from an empty report, which means a run that found nothing to do.
  EXPECT_EQ(rt.run(core.sync_skills()), std::nullopt);
  rt.run(core.sync_skills_logged());
  // The logged variant writes no line at all without a server, not even the one for a run in step.
  EXPECT_TRUE(logs.lines().empty());
}

// ---- the triggers ----

TEST(SkillsSyncTriggers, WatcherRunsAgainAfterEachRunAndLogs) {
  SyncRig rig;
  LogCapture logs;
  rig.store.publish("x", "one");
  // The future is dropped because nothing here waits for the watcher to end; the runtime's
  // destructor cancels it.
  rig.rt.start(rig.core.watch_skills(std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
  Lines seen = logs.wait_for(2);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "INFO pelko_core::skills_sync skills sync: envoyé x v1");
  EXPECT_EQ(seen[1], "INFO pelko_core::skills_sync skills sync: à jour");

  // An error is logged with its causes, and the watcher goes on.
  rig.server.rules(Json::array(
      {{{"path", "/v2/skills"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{"}}}));
  // Counting all records would not do here, because INFO lines from earlier runs are among them.
  // The warnings are gathered afresh on each pass, and a second one shows that the watcher
  // survived the first error.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<std::string> warnings;
  while (warnings.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    warnings.clear();
    for (const auto& l : logs.lines())
      if (l.starts_with("WARN")) warnings.push_back(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(warnings.size(), 2u);
  // Only the beginning is compared, as the transport's own wording follows.
  EXPECT_TRUE(warnings[0].starts_with("WARN pelko_core::skills_sync skills sync: GET " +
                                      rig.server.url() + "/v2/skills: "))
      << warnings[0];
}

TEST(SkillsSyncTriggers, EachSoonCallMakesItsOwnRun) {
  SyncRig rig;
  LogCapture logs;
  // Returns at once: with an hour's delay, nothing happens within the test.
  rig.rt.run(rig.core.sync_skills_soon(std::chrono::hours(1)));
  // Published after the hour's call, so the first logged run must be one of the two short ones.
  rig.store.publish("x", "one");
  // Both calls return before their runs take place. They are not merged into one: the first run
  // sends the version and the second finds everything in step.
  rig.rt.run(rig.core.sync_skills_soon(std::chrono::milliseconds(5)));
  rig.rt.run(rig.core.sync_skills_soon(std::chrono::milliseconds(5)));
  Lines seen = logs.wait_for(2);
  // Exact equality, unlike the watcher's test: no further record may be there, so the hour's run
  // has not happened.
  EXPECT_EQ(seen, (Lines{"INFO pelko_core::skills_sync skills sync: envoyé x v1",
                         "INFO pelko_core::skills_sync skills sync: à jour"}));
  EXPECT_EQ(rig.server.request_lines(), (Lines{"GET /v2/skills", "PUT /v2/skills/x/1",
                                               "PUT /v2/skills/x/current", "GET /v2/skills"}));
}
