// The local model's life: the user's choice, the download from a loopback stand-in of the model
// hub through a test table of models, the loading and the status clients see. The binary runs
// in a network namespace that has only loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/local_model.hpp"
#include "support/agents_fixture.hpp"
#include "support/errors.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/skills_server.hpp"
#include "support/temp.hpp"
#include "support/tiny_model.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::Json;
using State = LocalStatus::State;

// Statuses are compared as whole compact JSON strings, so an unexpected field or a changed key
// order fails a test as much as a wrong state does.
std::string show(const LocalStatus& s) { return json::compact(s.to_json()); }

const fs::path& tiny() {
  // A function-local static, so the path is looked up once per process and shared by all the
  // tests.
  static const fs::path path = test::cached_tiny_model("random");
  return path;
}
std::uint64_t tiny_size() { return fs::file_size(tiny()); }

// A core on two threads, its statuses in order, and the hub stand-in its test table points at.
struct Life : testing::Test {
  // Members are built in this order and destroyed in reverse: the directory exists before the core
  // writes into it and goes only after the core is gone.
  test::TempDir root;
  // Must come before `core`, so that HOME already points into the temporary directory while the
  // core is created.
  test::ScopedEnv home{"HOME", root.path().string()};
  std::optional<test::SkillsServerStandIn> hub;
  boost::asio::io_context io;
  // Keeps `io.run()` from returning while no work is queued. The threads therefore end only when
  // TearDown calls `io.stop()`.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Core core = Core::create(root / "config", 7777);
  test::LogCapture log{"pelko_core::local"};
  // Guards `seen`, which the watch callback fills while the test thread reads it. It is mutable
  // because `statuses()` is const.
  mutable std::mutex seen_mutex;
  std::vector<std::string> seen;
  // Subscribed before the test body runs, so `announcements()` can count everything sent from then
  // on.
  async::BroadcastReceiver<Notice> rx = core.subscribe();

  // A skip returns before any thread is started. TearDown still runs after it, and then has no
  // threads to join.
  void SetUp() override {
    if (auto why = test::network_isolation_missing()) GTEST_SKIP() << *why;
    // Installed before the threads start, so no run can report a status ahead of it and nothing
    // races with the assignment.
    core.inner().local.watch = [this](const LocalStatus& s) {
      std::lock_guard lock(seen_mutex);
      seen.push_back(show(s));
    };
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    // Whatever a run still does ends before the core goes.
    EXPECT_TRUE(eventually([&] { return core.inner().local.run_life.try_lock().has_value(); }));
    // The order matters: stop the context, join the threads, and only then drop the model, when no
    // thread of the fixture can still be using it.
    io.stop();
    for (auto& t : threads) t.join();
    core.inner().local.model.reset();
  }

  // The test table: both rows at the stand-in, their size the tiny model's.
  void serve(std::optional<test::SelfSigned> tls = std::nullopt) {
    test::SkillsServerStandIn::Setup setup;
    setup.tls = std::move(tls);
    // The server has to exist before its URL can be put in the table. Tests build expected
    // messages from `hub->url()`, so they call `serve()` first.
    hub.emplace(std::move(setup));
    point_models_at(hub->url());
  }
  // Kept apart from `serve()` so that a test can aim the table at a bare socket. The sizes change
  // too, because a file on disk counts as complete only when its size equals the row's.
  void point_models_at(const std::string& base) {
    auto& models = core.inner().local.models;
    models[0].url = base + "/gemma.gguf";
    models[1].url = base + "/qwen.gguf";
    for (auto& m : models) m.size = tiny_size();
  }
  // Needs `serve()` to have been called, since the optional hub is dereferenced without a check.
  void rules(Json rules) const { hub->rules(rules); }
  // Takes a rule by value and adds the tiny model as the body to send, so the caller's JSON stays
  // as it was.
  static Json file(Json more = Json::object()) {
    more["file"] = tiny().string();
    return more;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return test::run_on(io, std::move(op), std::chrono::seconds(60));
  }

  // Returns once the choice is taken, while a download may still be going on. That is why tests
  // call `settled()` afterwards, or make a second choice in the meantime.
  void choose(const std::string& name) { run(core.set_local_model(name)); }
  // Writes the preference straight into the state, as if left from an earlier session. Nothing is
  // loaded until the test calls `start_local()`.
  void prefer(const std::string& id) {
    auto s = core.state();
    s->registry.preferences.local_model = id;
  }
  // Waits for the run to settle, and returns the final status.
  LocalStatus settled() {
    // A final state alone is not enough: the run must also have released `run_life`, or it could
    // still be touching files. The lock taken by the probe is released at once. On a time-out the
    // expectation fails, but the current status is still returned.
    EXPECT_TRUE(eventually([&] {
      auto st = core.local_status().state;
      return (st == State::Ready || st == State::Error || st == State::Off) &&
             core.inner().local.run_life.try_lock().has_value();
    }));
    return core.local_status();
  }
  // Returns a copy made under the lock, so callers can iterate while new statuses come in.
  std::vector<std::string> statuses() const {
    std::lock_guard lock(seen_mutex);
    return seen;
  }
  // Empties the receiver and counts only the registry changes in it. A second call therefore
  // counts from the first one on, and a call whose result is ignored just discards what is
  // pending.
  int announcements() {
    int n = 0;
    while (auto got = rx.try_recv())
      if (auto* notice = std::get_if<Notice>(&*got))
        if (auto* e = std::get_if<Event>(notice);
            e && std::holds_alternative<event::RegistryChanged>(e->body))
          ++n;
    return n;
  }
  std::size_t requests() const { return hub ? hub->requests().size() : 0; }
  fs::path models() const { return core.config_dir() / "models"; }
  fs::path gemma() const { return models() / "gemma-3-1b-it-Q8_0.gguf"; }
  fs::path gemma_part() const { return models() / "gemma-3-1b-it-Q8_0.part"; }
  fs::path qwen() const { return models() / "Qwen3-0.6B-Q8_0.gguf"; }
  // Copies the tiny model, then forces the length: a smaller size cuts the file (5 leaves five
  // bytes), a larger one pads it with zeros.
  void place(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    fs::copy_file(tiny(), path, fs::copy_options::overwrite_existing);
    fs::resize_file(path, size);
  }
};

const std::string kGemmaLoading = R"({"state":"loading","model":"Gemma 3 1B"})";
const std::string kGemmaReady = R"({"state":"ready","model":"Gemma 3 1B"})";

// The percents of the "downloading" statuses, in order.
std::vector<int> percents(const std::vector<std::string>& statuses) {
  std::vector<int> out;
  for (const auto& s : statuses) {
    Json j = Json::parse(s);
    if (j["state"] == "downloading") out.push_back(j["percent"]);
  }
  return out;
}

TEST_F(Life, DownloadOutcomes) {
  serve();
  const std::uint64_t size = tiny_size();
  // The delimiter `j` is needed because the message itself contains `)"`, which would end a plain
  // raw string. Braces are doubled for fmt. The first number is what arrived, the second what the
  // table promises.
  const std::string incomplete =
      fmt::format(R"j({{"state":"error","message":"modèle incomplet ({} octets sur {})"}})j",
                  size + 10, size);
  struct Case {
    std::string name;
    Json rules;
    std::string final_status;  // "ready", or the exact status, or a message prefix after "error:"
    // Counts every request of the run, redirects included: "redirected" takes 2, one for the first
    // path and one for the new location.
    std::size_t requests;
    bool part_left;
  };
  // In the redirect loop, 11 requests are the first one plus ten redirects followed; the next 302
  // is then reported as the server's answer. A ".part" stays behind only where body bytes were
  // received but the download failed.
  const Case cases[] = {
      {"whole", Json::array({file({{"path", "/gemma.gguf"}})}), kGemmaReady, 1, false},
      {"no content length", Json::array({file({{"path", "/gemma.gguf"}, {"length", false}})}),
       kGemmaReady, 1, false},
      {"redirected",
       Json::array({{{"path", "/gemma.gguf"}, {"status", 302},
                     {"headers", {{"Location", "/files/gemma.gguf"}}}},
                    file({{"path", "/files/gemma.gguf"}})}),
       kGemmaReady, 2, false},
      {"missing", Json::array({{{"path", "/gemma.gguf"}, {"status", 404}}}),
       R"({"state":"error","message":"le serveur du modèle a répondu 404 Not Found"})", 1, false},
      {"ten bytes too long", Json::array({file({{"path", "/gemma.gguf"}, {"extra", 10}})}),
       incomplete, 1, true},
      {"broken off", Json::array({file({{"path", "/gemma.gguf"}, {"cut_after", 70000}})}),
       "error:téléchargement interrompu: GET " + hub->url() + "/gemma.gguf: ", 1, true},
      {"redirect loop",
       Json::array({{{"path", "/gemma.gguf"}, {"status", 302},
                     {"headers", {{"Location", "/gemma.gguf"}}}}}),
       R"({"state":"error","message":"le serveur du modèle a répondu 302 Found"})", 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the complete file of an earlier case would be loaded with no request at all.
    fs::remove_all(models());
    rules(c.rules);
    // The hub counts requests across all the cases, so each case compares against its own starting
    // point.
    const std::size_t before = requests();
    {
      std::lock_guard lock(seen_mutex);
      seen.clear();
    }
    choose("gemma-3-1b");
    LocalStatus last = settled();
    // "error:" is six characters, hence `substr(6)`. Only the start of the message is compared,
    // because the text after it comes from the network layer. `rfind(x, 0) == 0` means "starts
    // with x".
    if (c.final_status.starts_with("error:")) {
      EXPECT_EQ(last.state, State::Error);
      EXPECT_EQ(last.message.rfind(c.final_status.substr(6), 0), 0u) << last.message;
    } else {
      EXPECT_EQ(show(last), c.final_status);
    }
    EXPECT_EQ(requests() - before, c.requests);
    EXPECT_EQ(fs::exists(gemma_part()), c.part_left);
    EXPECT_EQ(fs::exists(gemma()), last.state == State::Ready);

    auto all = statuses();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), kGemmaLoading);
    auto p = percents(all);
    // These two cases get an error status instead of a model body, so no percent is reported. In
    // the others the percents start at 0 and rise strictly, so none is announced twice.
    if (c.name != "missing" && c.name != "redirect loop") {
      ASSERT_FALSE(p.empty());
      EXPECT_EQ(p.front(), 0);
      for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]);
      EXPECT_LE(p.back(), 100);
    }
    if (last.state == State::Ready) {
      EXPECT_EQ(p.back(), 100);
      EXPECT_GT(p.size(), 2u) << "the body came in several pieces";
      // "loading" shows up twice in a successful run: once at the start, before the download, and
      // again when the finished file is being loaded.
      EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
                (std::vector<std::string>{kGemmaLoading, kGemmaReady}));
    }
  }
}

TEST_F(Life, WhatIsOnDiskDecidesWhetherToFetch) {
  serve();
  rules(Json::array({file({{"path", "/gemma.gguf"}}), file({{"path", "/qwen.gguf"}})}));

  // Complete: no request, straight to loading.
  place(gemma(), tiny_size());
  prefer("gemma-3-1b");
  // `start_local()` completes only when the load is over, so the status can be read right away
  // without `settled()`.
  run(core.start_local());
  EXPECT_EQ(show(core.local_status()), kGemmaReady);
  EXPECT_EQ(statuses(), (std::vector<std::string>{kGemmaLoading, kGemmaReady}));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO system one: Gemma 3 1B ready"});

  // One byte short: fetched again from the start, over what an earlier try left.
  choose("off");
  place(gemma(), tiny_size() - 1);
  // The leftover is 100 bytes longer than the model. Appending to it, or overwriting it without
  // truncating, would give a wrong final size, which the size check below would show.
  test::write_text(gemma_part(), std::string(tiny_size() + 100, 'x'));
  choose("gemma-3-1b");
  EXPECT_EQ(show(settled()), kGemmaReady);
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(fs::file_size(gemma()), tiny_size());

  // The other row's file goes, but not its ".part".
  test::write_text(gemma_part(), "partial");
  choose("qwen3-0.6b");
  EXPECT_EQ(show(settled()), R"({"state":"ready","model":"Qwen3 0.6B"})");
  EXPECT_FALSE(fs::exists(gemma()));
  EXPECT_TRUE(fs::exists(gemma_part()));
  // The Qwen row loads its model with the reasoning switch on, which also tells the two rows apart
  // although both serve the same tiny file.
  EXPECT_TRUE(core.inner().local.loaded()->no_think());
}

TEST_F(Life, ADamagedFileOfTheRightSizeFailsToLoadWithoutARequest) {
  serve();
  fs::create_directories(models());
  // The size matches the row, so the file passes as complete and the fault appears only when it is
  // loaded. The outcome is an error, not a new download.
  test::write_text(gemma(), std::string(tiny_size(), 'x'));
  prefer("gemma-3-1b");
  run(core.start_local());
  LocalStatus last = core.local_status();
  EXPECT_EQ(last.state, State::Error);
  EXPECT_EQ(last.message.rfind("chargement de " + gemma().string() + ": ", 0), 0u) << last.message;
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN system one: " + last.message});
  EXPECT_EQ(core.inner().local.loaded(), nullptr);
}

TEST_F(Life, ChoosingOffOrAnUnknownNameOrTheSameModelAgain) {
  serve();
  rules(Json::array({file({{"path", "/gemma.gguf"}})}));
  // "off" at start: nothing deleted, nothing announced.
  place(gemma(), 5);
  prefer("off");
  run(core.start_local());
  EXPECT_TRUE(fs::exists(gemma()));
  EXPECT_EQ(announcements(), 0);

  // Names must match exactly: another case, a shortened name and an empty one are all refused,
  // leaving the preference and the statuses unchanged.
  for (std::string name : {"Off", "gemma", ""}) {
    EXPECT_EQ(test::error_of([&] { choose(name); }), "modèle inconnu : " + name);
  }
  EXPECT_EQ(core.state()->registry.preferences.local_model, "off");
  EXPECT_TRUE(statuses().empty());

  choose("gemma-3-1b");
  EXPECT_EQ(show(settled()), kGemmaReady);
  EXPECT_EQ(requests(), 1u);
  // Loaded anew from the config directory, which proves the choice was saved and not just held in
  // memory.
  EXPECT_EQ(Registry::load(core.config_dir()).preferences.local_model, "gemma-3-1b");
  // A weak pointer, because a shared one would itself keep the old model alive and defeat the
  // check that it was unloaded.
  auto model = std::weak_ptr<LocalModel>(core.inner().local.loaded());

  // The same model again: unloaded, then loaded from the complete file.
  std::size_t before = statuses().size();
  choose("gemma-3-1b");
  EXPECT_EQ(show(settled()), kGemmaReady);
  EXPECT_TRUE(model.expired());
  EXPECT_EQ(requests(), 1u);
  auto again = statuses();
  EXPECT_EQ(std::vector<std::string>(again.begin() + before, again.end()),
            (std::vector<std::string>{kGemmaLoading, kGemmaReady}));

  // "off" deletes both model files, and again without a word.
  place(qwen(), 5);
  test::write_text(gemma_part(), "partial");
  // Discards the announcements of the earlier choices, so the count below belongs to "off" alone.
  announcements();
  choose("off");
  EXPECT_EQ(show(core.local_status()), R"({"state":"off"})");
  EXPECT_EQ(core.inner().local.loaded(), nullptr);
  EXPECT_FALSE(fs::exists(gemma()));
  EXPECT_FALSE(fs::exists(qwen()));
  EXPECT_TRUE(fs::exists(gemma_part()));
  EXPECT_EQ(announcements(), 1);
  choose("off");
  EXPECT_EQ(announcements(), 0);
}

TEST_F(Life, HttpsNeedsACertificateTheSystemTrustsAndNeverFallsBackToHttp) {
  test::TempDir certs;
  test::SelfSigned self_signed = test::make_self_signed(certs.path());
  serve(self_signed);
  rules(Json::array({file({{"path", "/gemma.gguf"}})}));
  choose("gemma-3-1b");
  LocalStatus last = settled();
  EXPECT_EQ(last.state, State::Error);
  // The prefix stops before the port, which differs from run to run.
  EXPECT_EQ(last.message.rfind("téléchargement du modèle: GET https://127.0.0.1:", 0), 0u)
      << last.message;
  EXPECT_FALSE(fs::exists(gemma_part()));

  // Trusted, it downloads; a redirect from https to plain http is refused.
  test::ScopedEnv trust("SSL_CERT_FILE", self_signed.cert.string());
  choose("gemma-3-1b");
  EXPECT_EQ(show(settled()), kGemmaReady);
  test::SkillsServerStandIn plain;
  rules(Json::array({{{"path", "/qwen.gguf"}, {"status", 301},
                      {"headers", {{"Location", plain.url() + "/qwen.gguf"}}}}}));
  choose("qwen3-0.6b");
  last = settled();
  EXPECT_EQ(last.message.rfind("téléchargement du modèle: GET https://127.0.0.1:", 0), 0u)
      << last.message;
  // The error alone would not show where the client stopped; an empty request list proves that the
  // plain server was not contacted.
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Life, TheConnectionTimeOutBoundsATlsHandshakeThatNeverAnswers) {
  // A listening socket that never accepts: the TCP handshake completes, TLS never starts.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0 from the `{}` initialisation, so the kernel picks a free one, and
  // `getsockname` reads it back below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  point_models_at("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  // Short enough for the failure to arrive while `settled()` is waiting. The socket is closed only
  // after that, so a closed connection cannot be what ended the attempt.
  core.inner().local.connect_timeout = std::chrono::milliseconds(300);

  choose("gemma-3-1b");
  LocalStatus last = settled();
  ::close(fd);
  EXPECT_EQ(last.state, State::Error);
  EXPECT_EQ(last.message.rfind("téléchargement du modèle: GET https://127.0.0.1:", 0), 0u)
      << last.message;
}

TEST_F(Life, OverlappingRunsEndOnTheLatestChoice) {
  serve();
  rules(Json::array({file({{"path", "/gemma.gguf"}, {"pause_ms", 300}}),
                     file({{"path", "/qwen.gguf"}})}));
  choose("gemma-3-1b");
  // A reported percent proves that the Gemma download is under way. Choosing Qwen earlier might
  // not overlap with it at all.
  ASSERT_TRUE(eventually([&] { return !percents(statuses()).empty(); }));
  choose("qwen3-0.6b");
  EXPECT_EQ(show(settled()), R"({"state":"ready","model":"Qwen3 0.6B"})");

  // Once Qwen was chosen, the Gemma run said nothing more.
  auto all = statuses();
  auto qwen_from = std::find(all.begin(), all.end(), R"({"state":"loading","model":"Qwen3 0.6B"})");
  ASSERT_NE(qwen_from, all.end());
  for (auto it = qwen_from; it != all.end(); ++it)
    EXPECT_EQ(it->find("Gemma"), std::string::npos) << *it;
  EXPECT_TRUE(fs::exists(qwen()));
  EXPECT_FALSE(fs::exists(gemma()));
  EXPECT_TRUE(core.inner().local.loaded()->no_think());

  // And back to Gemma while Qwen is loaded: the old model goes before the new one loads.
  choose("gemma-3-1b");
  EXPECT_EQ(show(settled()), kGemmaReady);
}

// A server that reads the request and says nothing, or stops in the middle of the body.
struct Silence {
  std::string name;
  Json rule;
  // Also tells the tests whether the body had begun: with no body there is no ".part" file.
  bool part_left;
};
std::vector<Silence> silences(const std::function<Json(Json)>& file) {
  return {{"after the request", {{"path", "/gemma.gguf"}, {"silent", true}}, false},
          {"in the body", file({{"path", "/gemma.gguf"}, {"stall_after", 70000}}), true}};
}

TEST_F(Life, ALaterChoiceStopsADownloadThatWentSilent) {
  serve();
  const std::string qwen_ready = R"({"state":"ready","model":"Qwen3 0.6B"})";
  for (bool through_off : {false, true}) {
    for (const Silence& silence : silences(file)) {
      SCOPED_TRACE(silence.name + (through_off ? ", then off" : ""));
      fs::remove_all(models());
      rules(Json::array({silence.rule, file({{"path", "/qwen.gguf"}})}));
      const std::size_t before = requests();
      choose("gemma-3-1b");
      // The stall limit is a minute: only the new choice can end this download.
      ASSERT_TRUE(eventually([&] {
        // Waits until the server has reached its silent point. For the body case the request alone
        // is not enough, as the ".part" file appears only later.
        return requests() > before && (!silence.part_left || fs::exists(gemma_part()));
      }));
      if (through_off) {
        choose("off");
        EXPECT_EQ(show(core.local_status()), R"({"state":"off"})");
      }
      choose("qwen3-0.6b");
      EXPECT_EQ(show(settled()), qwen_ready);
      // One request for the silent Gemma download and one for Qwen: the abandoned download is not
      // retried.
      EXPECT_EQ(requests() - before, 2u);
      EXPECT_EQ(fs::exists(gemma_part()), silence.part_left);
      EXPECT_FALSE(fs::exists(gemma()));
    }
  }
}

TEST_F(Life, ADownloadThatReceivesNothingForTheStallLimitFails) {
  serve();
  // Lowered from a minute to keep the test short. The expected message repeats the value as "1 s".
  core.inner().local.stall_limit = std::chrono::seconds(1);
  const std::string url = hub->url() + "/gemma.gguf";
  const std::string before_head = "téléchargement du modèle: GET " + url;
  const std::string in_body = "téléchargement interrompu: GET " + url;
  for (const Silence& silence : silences(file)) {
    SCOPED_TRACE(silence.name);
    fs::remove_all(models());
    rules(Json::array({silence.rule, file({{"path", "/qwen.gguf"}})}));
    choose("gemma-3-1b");
    LocalStatus last = settled();
    EXPECT_EQ(last.state, State::Error);
    // The message tells the two phases apart: silence before the response head is a failed
    // download, silence in the body an interrupted one.
    EXPECT_EQ(last.message, (silence.part_left ? in_body : before_head) +
                                ": aucun octet reçu pendant 1 s");
    EXPECT_EQ(fs::exists(gemma_part()), silence.part_left);
  }
  // The failed run holds nothing up.
  choose("qwen3-0.6b");
  EXPECT_EQ(show(settled()), R"({"state":"ready","model":"Qwen3 0.6B"})");
}

TEST_F(Life, TheRealTableLoadsACompleteFileWithoutARequest) {
  // The tiny model padded (sparsely) to the Gemma row's exact size.
  ASSERT_EQ(core.inner().local.models, local::MODELS);
  place(gemma(), 1'069'306'368);
  prefer("gemma-3-1b");
  run(core.start_local());
  EXPECT_EQ(show(core.local_status()), kGemmaReady);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO system one: Gemma 3 1B ready"});
}

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
  // Runs before InitGoogleTest, which removes its own flags from `argv`, so the isolation step
  // sees the full command line.
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
