/*
 * Runs the desktop commands as the page would call them and checks their answers, the state they
 * leave in the core and the events they emit. Fixture builds a Core in a temporary folder, fills
 * the command table and sends calls through dispatch, whose Responder completes a future. Window
 * events go to Recorder. Both may be reached from pool threads, so each list has its own mutex.
 * Later tests cover the local session's ordering, the reply parser, the update loop and the
 * server's wait for its port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/json.hpp"
#include "core/core.hpp"
#include "core/skills.hpp"
#include "core/snapshot.hpp"
#include "desktop/commands.hpp"
#include "desktop/rpc_bridge.hpp"
#include "desktop/tasks.hpp"
#include "support/skills_server.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::ScopedEnv;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

struct Answer {
  bool ok;
  std::string text;  // the JSON text of the result, or the rejection
};

// Every window event the commands emitted, in order.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> notices;

  // Called by the emit callback in Fixture, possibly on a pool thread while the test sleeps in
  // wait_for.
  void add(const Json& payload) {
    std::lock_guard lock(mutex);
    notices.push_back(payload);
    changed.notify_all();
  }
  // The notices whose text holds `needle`, once `count` of them arrived.
  std::vector<Json> wait_for(const std::string& needle, std::size_t count) {
    std::unique_lock lock(mutex);
    std::vector<Json> found;
    // The list is rebuilt at each wake. Without the clear, one matching notice seen at two wakes
    // would count as two and satisfy a `count` of 2. The result may hold more than `count` notices
    // if more have arrived.
    changed.wait(lock, [&] {
      found.clear();
      for (const auto& n : notices)
        if (n["text"].get<std::string>().find(needle) != std::string::npos) found.push_back(n);
      return found.size() >= count;
    });
    return found;
  }
};

// Members are built from top to bottom and destroyed in reverse, so the folder and the environment
// variable exist for as long as the core does.
struct Fixture {
  TempDir root;
  // /bin/false exits at once with a failure, so a test that reached the command line tool would
  // not start a real one.
  ScopedEnv cli{"PELKO_CLAUDE_BIN", "/bin/false"};
  Core core;
  // Before the state: the session's queue wakes its forwarder through the pool's executor
  // when the state goes.
  boost::asio::thread_pool pool{2};
  AppState state{core};
  Recorder recorder;
  CommandTable table;
  // Stays empty: dispatch takes two tables, and here the names have to be found in `table`.
  CommandTable builtins;
  std::mutex answers_mutex;
  std::vector<std::string> answered;

  // The server test passes a port that is already taken; the others keep the default.
  explicit Fixture(std::uint16_t port = 0) : core(Core::create(root / "config", port)) {
    // The pool runs the commands' work, and the callback stands for the window. An event of
    // another name fails the test but is still recorded.
    AppHandle app{pool.get_executor(), [this](const std::string& event, const Json& payload) {
                    EXPECT_EQ(event, "pelko://notice");
                    recorder.add(payload);
                  }};
    register_commands(table, state, app);
  }
  // Closing the session wakes its forwarder through the pool. The empty task posted afterwards
  // queues behind that wake-up, and waiting for it lets the wake-up start before stop() drops what
  // is still queued. A slot that is busy, or holds no session because no hello was sent, is
  // skipped.
  ~Fixture() {
    // The session's forwarder ends before the runtime goes.
    if (auto slot = state.local_session.try_lock())
      if (**slot) (**slot)->session.close();
    std::promise<void> settled;
    boost::asio::post(pool, [&] { settled.set_value(); });
    settled.get_future().wait();
    pool.stop();
    pool.join();
  }

  // The answer comes later; `answered` records the order in which answers came.
  std::future<Answer> send(const std::string& name, const Json& args = Json::object()) {
    // The reply may come after send has returned, so the lambda shares ownership of the promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Responder reply([this, promise](bool ok, std::string text) {
      {
        std::lock_guard lock(answers_mutex);
        // Recorded before the promise is set: once get() returns, that answer is sure to be in
        // `answered`.
        answered.push_back(text);
      }
      promise->set_value({ok, text});
    });
    dispatch(page_permissions(), builtins, table, name, args, {"main", true}, reply);
    return future;
  }
  // Blocks until the answer is there, so calls made this way run one after another. Use send to
  // have several under way.
  Answer invoke(const std::string& name, const Json& args = Json::object()) {
    return send(name, args).get();
  }
  // A null `params` is still written as a key, because rpc rejects a call that lacks it.
  static Json local_call(const std::string& method, const Json& params = nullptr) {
    return {{"space", "local"}, {"method", method}, {"params", params}};
  }
  // On a rejection the test is marked failed but goes on with a null value.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    Answer a = invoke(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  // Returns the text as it came, since a rejection is plain text and not JSON.
  std::string rejected(const std::string& name, const Json& args = Json::object()) {
    Answer a = invoke(name, args);
    EXPECT_FALSE(a.ok) << name << " resolved with " << a.text;
    return a.text;
  }
  Json rpc(const std::string& method, const Json& params = nullptr) {
    return ok("rpc", local_call(method, params));
  }
  // The folder has to exist on disk, as add_workspace rejects a missing one.
  fs::path project(const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  }
};

}  // namespace

// Names match exactly, and the rejection repeats the name as sent, trailing space included.
TEST(Commands, AllSeventeenAreRegisteredAndOtherSpellingsAreNotFound) {
  Fixture f;
  EXPECT_EQ(command_specs().size(), 17u);
  for (const auto& spec : command_specs()) EXPECT_NE(f.table.find(spec.name), nullptr);
  for (const char* name : {"Get_state", "getstate", "get-state", "get_state ", "GET_STATE"})
    EXPECT_EQ(f.rejected(name), fmt::format("Command {} not found", name));
}

TEST(Commands, ArgumentRejectionsNameTheCommandAndTheKeyAndRunNothing) {
  Fixture f;
  struct Case {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"rpc", {{"space", "local"}, {"method", "ping"}}, "params"},
      {"rpc", {{"space", 1}, {"method", "ping"}, {"params", nullptr}}, "space"},
      {"add_workspace", {{"path", (f.root / "p").string()}}, "accountId"},
      {"set_claude_profile", {{"accountId", "personal"}, {"dir", 5}}, "dir"},
      {"read_files", {{"paths", Json::array({"a", 1})}}, "paths"},
      {"revoke_device", Json::object(), "deviceId"},
  };
  // With this folder in place, the add_workspace case lacks nothing but its accountId, so the
  // empty registry below shows that the bad arguments stopped it before any work.
  f.project("p");
  for (const auto& c : cases) {
    std::string text = f.rejected(c.command, c.args);
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
  }
  EXPECT_TRUE(f.core.state()->registry.workspaces.empty());
  // "params" null or {} is carried out.
  EXPECT_EQ(f.rpc("ping"), "pong");
  EXPECT_EQ(f.rpc("ping", Json::object()), "pong");
}

TEST(Commands, FailuresRejectWithThePlainErrorText) {
  Fixture f;
  // The folder does not exist either, so this text also shows that the account is checked before
  // the path.
  EXPECT_EQ(f.rejected("add_workspace", {{"path", (f.root / "p").string()}, {"accountId", "x"}}),
            "compte inconnu : x");
  std::string missing = (f.root / "nope").string();
  std::string text = f.rejected("add_workspace", {{"path", missing}, {"accountId", "personal"}});
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(text.rfind("dossier introuvable : " + missing + ": ", 0), 0u) << text;
  EXPECT_EQ(f.rejected("rpc", {{"space", "local"}, {"method", "foo"}, {"params", nullptr}}),
            "méthode inconnue : foo");
  EXPECT_EQ(f.rejected("install_update"), "aucune mise à jour en attente");
  EXPECT_EQ(f.ok("check_for_update"), nullptr);
  // "Local" names another PC, which needs a server.
  EXPECT_EQ(f.rejected("rpc", {{"space", "Local"}, {"method", "ping"}, {"params", nullptr}}),
            "aucun serveur Pelko configuré");
}

TEST(Commands, WorkspacesAndAccounts) {
  Fixture f;
  std::string path = f.project("app").string();
  Json id = f.ok("add_workspace", {{"path", path}, {"accountId", "personal"}});
  // Adding the same folder to the same account again gives the existing id, not a second
  // workspace.
  EXPECT_EQ(f.ok("add_workspace", {{"path", path}, {"accountId", "personal"}}), id);

  Json pro = f.ok("create_account_with_identity", {{"name", "  Pro  "}});
  EXPECT_EQ(pro["name"], "Pro");
  EXPECT_FALSE(pro.contains("claudeConfigDir"));
  EXPECT_EQ(f.rejected("create_account_with_identity", {{"name", "  "}}), "nom de compte vide");
  std::string pro_id = pro["id"];

  // A blank name is an error when creating an account, but in a rename it resolves and leaves the
  // old name.
  EXPECT_EQ(f.ok("rename_account", {{"accountId", pro_id}, {"name", "   "}}), nullptr);
  EXPECT_EQ(f.core.state()->registry.accounts.back().name, "Pro");

  EXPECT_EQ(f.ok("move_workspace", {{"workspaceId", id}, {"accountId", pro_id}}), nullptr);
  // An account can go only once its workspaces are moved or removed, and one account has to
  // remain. Removing an unknown workspace, by contrast, is no error.
  EXPECT_EQ(f.rejected("delete_account", {{"accountId", pro_id}}),
            "le compte contient encore des workspaces");
  EXPECT_EQ(f.ok("remove_workspace", {{"workspaceId", id}}), nullptr);
  EXPECT_EQ(f.ok("remove_workspace", {{"workspaceId", "unknown"}}), nullptr);
  EXPECT_TRUE(f.core.state()->registry.workspaces.empty());
  EXPECT_EQ(f.ok("delete_account", {{"accountId", pro_id}}), nullptr);
  EXPECT_EQ(f.rejected("delete_account", {{"accountId", "personal"}}),
            "impossible de supprimer le dernier compte");
}

TEST(Commands, ProfileFolders) {
  Fixture f;
  // Points "~" into the temporary folder. The test never creates claude-pro, and the command
  // accepts the path all the same, trimmed and expanded.
  ScopedEnv home("HOME", (f.root / "home").string());
  f.ok("set_claude_profile", {{"accountId", "personal"}, {"dir", "  ~/claude-pro "}});
  EXPECT_EQ(f.core.state()->registry.accounts[0].claude_config_dir,
            (f.root / "home" / "claude-pro").string());
  // `dir` may be left out, which clears the setting, whereas a value of the wrong type is
  // rejected.
  f.ok("set_claude_profile", {{"accountId", "personal"}});
  EXPECT_EQ(f.core.state()->registry.accounts[0].claude_config_dir, std::nullopt);
  EXPECT_EQ(f.rejected("set_claude_profile", {{"accountId", "x"}, {"dir", nullptr}}),
            "compte inconnu : x");
}

TEST(Commands, DevicesAreRevokedOnce) {
  Fixture f;
  std::string token = f.core.state()->pairing_token;
  auto device = f.core.pair(token, "Phone");
  ASSERT_TRUE(device);
  Json args{{"deviceId", device->device.id}};
  EXPECT_EQ(f.ok("revoke_device", args), true);
  // The answer says whether the device was still there, so a repeat resolves with false instead of
  // being rejected.
  EXPECT_EQ(f.ok("revoke_device", args), false);
}

TEST(Commands, ReadFilesIsAllOrNothing) {
  Fixture f;
  write_text(f.root / "a.txt", "hello");
  write_text(f.root / "empty", "");
  std::string a = (f.root / "a.txt").string();
  std::string missing = (f.root / "missing").string();
  EXPECT_EQ(f.ok("read_files", {{"paths", Json::array()}}), Json::array());
  // Entries follow the request, duplicates included; an empty file gives empty data and is no
  // failure.
  Json two = f.ok("read_files", {{"paths", {a, a, (f.root / "empty").string()}}});
  EXPECT_EQ(two, Json::parse(R"([{"data":"aGVsbG8=","name":"a.txt"},)"
                             R"({"data":"aGVsbG8=","name":"a.txt"},{"data":"","name":"empty"}])"));
  // The first path that fails decides the text, so "/" is not mentioned, and nothing of the
  // readable file is returned.
  EXPECT_EQ(f.rejected("read_files", {{"paths", {a, missing, "/"}}}),
            missing + " : No such file or directory");
  EXPECT_EQ(f.rejected("read_files", {{"paths", {"/"}}}), "/ : Is a directory");
}

TEST(Commands, StateKeysComeInSnapshotOrder) {
  Fixture f;
  Answer a = f.invoke("get_state");
  ASSERT_TRUE(a.ok);
  // Compares the raw text, because parsed values need not show a difference in key order.
  EXPECT_EQ(a.text, json::compact(f.core.snapshot().to_json()));
  Json spaces = f.ok("spaces_list");
  ASSERT_EQ(spaces.size(), 1u);
  EXPECT_EQ(spaces[0]["id"], "local");
  EXPECT_EQ(spaces[0]["local"], true);
}

TEST(Commands, SkillsServerAnswers) {
  Fixture f;
  EXPECT_EQ(f.ok("sync_skills"), "aucun serveur configuré");
  // A refused address is stored all the same, together with its token; the next call builds on
  // that.
  EXPECT_EQ(f.rejected("set_skills_server", {{"url", "ftp://skills"}, {"token", "secret"}}),
            "l'adresse du serveur doit commencer par https://");
  // Only the address edited: the stored token stays.
  f.rejected("set_skills_server", {{"url", "ftp://other"}, {"token", ""}});
  auto server = f.core.skills_server();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url, "ftp://other");
  EXPECT_EQ(server->token, "secret");
  // A blank address removes the server and its token, so the empty token sent next finds nothing
  // to keep and stays empty.
  EXPECT_EQ(f.ok("set_skills_server", {{"url", "  "}, {"token", "t"}}),
            "synchronisation désactivée");
  EXPECT_EQ(f.core.skills_server(), std::nullopt);
  f.rejected("set_skills_server", {{"url", "ftp://third"}, {"token", ""}});
  EXPECT_EQ(f.core.skills_server()->token, "");
}

TEST(Commands, SkillsServerSummaries) {
  Json seed = Json::parse(R"({"skills": [{"id": "x", "versions": [
      {"version": 1, "text": "one", "publishedAt": 1, "listed": true}]}]})");
  pelko::test::SkillsServerStandIn server({.seed = seed});
  Fixture f;
  // Published while no server is set, so the first exchange has one skill to fetch, x, and one to
  // send, y. The second finds both sides equal.
  SkillStore(f.core.skills()).publish("y", "mine");
  EXPECT_EQ(f.ok("set_skills_server", {{"url", server.url()}, {"token", server.token()}}),
            "reçu x v1 · envoyé y v1");
  EXPECT_EQ(f.ok("sync_skills"), "à jour");
  // Only the address given again: the stored token still opens the server.
  EXPECT_EQ(f.ok("set_skills_server", {{"url", server.url()}, {"token", ""}}), "à jour");
  EXPECT_EQ(f.rejected("set_skills_server", {{"url", server.url()}, {"token", "wrong"}}),
            "jeton refusé par le serveur");
}

TEST(LocalSession, NoticesFlowOnceAfterTheFirstHello) {
  Fixture f;
  EXPECT_EQ(f.rpc("ping"), "pong");
  // Happens before any hello, so its change must not show up among the notices.
  f.ok("add_workspace", {{"path", f.project("before").string()}, {"accountId", "personal"}});
  Json directory = f.rpc("session.hello", Json::object());
  EXPECT_TRUE(directory.is_object());
  // A repeated hello must reuse the running forwarder and not start another.
  f.rpc("session.hello", Json::object());
  f.ok("add_workspace", {{"path", f.project("after").string()}, {"accountId", "personal"}});
  // A second forwarder would send this change twice, both copies ahead of the next one.
  f.recorder.wait_for("registry.changed", 1);
  f.ok("add_workspace", {{"path", f.project("last").string()}, {"accountId", "personal"}});
  auto notices = f.recorder.wait_for("registry.changed", 2);
  // Three workspaces were added, so the core holds three such changes. The first came before the
  // hello, which leaves changes[1] and changes[2] for the window.
  std::vector<std::uint64_t> changes;
  for (const Event& e : f.core.events_since(0))
    if (e.to_json()["kind"] == "registry.changed") changes.push_back(e.id);
  ASSERT_EQ(changes.size(), 3u);
  // Nothing from before the first hello, each later change once, in order.
  std::vector<std::uint64_t> emitted;
  for (const auto& n : notices) {
    EXPECT_EQ(n["space"], "local");
    Json frame = Json::parse(n["text"].get<std::string>());
    EXPECT_EQ(frame["method"], "event");
    emitted.push_back(frame["params"]["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(emitted, (std::vector<std::uint64_t>{changes[1], changes[2]}));
  auto slot = f.state.local_session.try_lock();
  ASSERT_TRUE(slot);
  // The reference is good only while `slot` is held.
  std::optional<LocalSession>& local = **slot;
  ASSERT_TRUE(local && local->session.device);
  EXPECT_EQ(local->session.device->id, "client-desktop");
}

TEST(LocalSession, RequestsWaitBehindALongOneWhileNoticesFlow) {
  Fixture f;
  // The project's web application, which answers when the test lets it.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one; its number goes into the workspace's address below.
  boost::asio::ip::tcp::acceptor app(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string id = f.core.add_workspace(f.project("site").string(), "personal").id;
  {
    // The braces let go of the state before the next command runs.
    auto s = f.core.state();
    Workspace* w = s->workspace(id);
    w->ui_url = w->config.ui_url = fmt::format("http://127.0.0.1:{}", app.local_endpoint().port());
  }
  f.rpc("session.hello", Json::object());

  // Sent without waiting: the answer depends on the response this test writes further down, so
  // invoke would never return.
  auto slow = f.send("rpc", Fixture::local_call("ui.fetch", {{"workspaceId", id}, {"path", "/"}}));
  // accept returns only once the fetch has connected, which makes sure the next two requests come
  // behind it.
  boost::asio::ip::tcp::socket peer = app.accept();  // the long request is under way
  auto first = f.send("rpc", Fixture::local_call("ping"));
  auto second = f.send("rpc", Fixture::local_call("accounts.list", Json::object()));
  // A live notice meanwhile is on the page at once.
  f.core.send_live(live::UiUpdated{id, 2});
  auto notices = f.recorder.wait_for("ui.updated", 1);
  EXPECT_EQ(Json::parse(notices[0]["text"].get<std::string>())["method"], "live");
  {
    // The lock is confined to this block because the Responder takes the same mutex; holding it up
    // to slow.get() would stop both sides.
    std::lock_guard lock(f.answers_mutex);
    EXPECT_EQ(f.answered.size(), 1u);  // the hello alone
  }
  // The body "ok" has the announced length of 2, and closing the sending side ends the response.
  boost::asio::write(peer, boost::asio::buffer(std::string(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")));
  peer.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  // All three futures are awaited before `answered` is read, so the hello and these three give the
  // four entries expected below.
  EXPECT_EQ(Json::parse(slow.get().text)["status"], 200);
  EXPECT_EQ(first.get().text, "\"pong\"");
  EXPECT_TRUE(Json::parse(second.get().text).contains("workspaces"));
  std::lock_guard lock(f.answers_mutex);
  // The hello, then the long one and the two that waited for it: none of those was answered
  // while it ran (above), and once it ends the next one may be answered on another thread
  // before the long one's reply is handed over, so their order is not the test's.
  ASSERT_EQ(f.answered.size(), 4u);
  std::vector<std::string> after(f.answered.begin() + 1, f.answered.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "\"pong\""), 1);
  // Only the fetch result has a "status" key; contains is false for the plain string "pong".
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& a) { return Json::parse(a).contains("status"); }),
            1);
}

// An error reply becomes an exception whose text is the error's message, or "erreur" when the
// message is missing or not a string. A reply with neither result nor error counts as null.
TEST(LocalSession, ReplyTexts) {
  EXPECT_EQ(reply_result(R"({"id":1,"jsonrpc":"2.0","result":"pong"})"), "pong");
  EXPECT_EQ(reply_result(R"({"id":1,"jsonrpc":"2.0"})"), nullptr);
  struct Case {
    const char* reply;
    const char* text;
  } cases[] = {
      {R"({"error":{"code":-32603}})", "erreur"},
      {R"({"error":{"code":-32603,"message":7}})", "erreur"},
      {R"({"error":{"code":-32601,"message":"méthode inconnue : x"}})", "méthode inconnue : x"},
  };
  for (const auto& c : cases) {
    try {
      reply_result(c.reply);
      ADD_FAILURE() << c.reply;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_ANY_THROW(reply_result("not json"));
}

TEST(UpdateLoop, EachCheckEndsBeforeTheNextWait) {
  boost::asio::io_context io;
  std::vector<std::string> log;
  UpdateSchedule schedule;
  schedule.first = std::chrono::milliseconds(1);
  schedule.every = std::chrono::milliseconds(1);
  // The check lasts 2 ms and the pause 1 ms, so a loop that did not wait for the check would log
  // "start" twice in a row.
  schedule.check = [&](AppHandle) -> async::awaitable<void> {
    log.push_back("start");
    boost::asio::steady_timer t(io, std::chrono::milliseconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
    log.push_back("end");
    // Three rounds write six entries. The loop has no end of its own, so stopping the context is
    // what makes run() return.
    if (log.size() == 6) io.stop();
  };
  boost::asio::co_spawn(io, update_loop(AppHandle{io.get_executor(), {}}, schedule),
                        boost::asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "end", "start", "end", "start", "end"}));
  // The real schedule.
  UpdateSchedule real;
  EXPECT_EQ(real.first, std::chrono::seconds(20));
  // 21600 seconds are six hours.
  EXPECT_EQ(real.every, std::chrono::seconds(21600));
}

TEST(Server, TheWindowWorksWhileThePortIsHeldAndTheServerBindsOnceFreed) {
  boost::asio::io_context io;
  // Holds a free port chosen by the system, so the server's first attempts to bind to it fail.
  boost::asio::ip::tcp::acceptor holder(
      io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Fixture f(holder.local_endpoint().port());
  {
    // No model download in tests.
    std::promise<void> off;
    // Waits for the setting to be applied before the server task starts.
    boost::asio::co_spawn(f.pool, f.core.set_local_model("off"), [&](std::exception_ptr) { off.set_value(); });
    off.get_future().wait();
  }
  std::promise<std::uint16_t> bound;
  server::ServeOptions options;
  options.address = "127.0.0.1";
  options.retry_delay = std::chrono::milliseconds(5);
  // A promise can be set only once, so a second call for the same server would throw.
  options.on_bound = [&](std::uint16_t port) { bound.set_value(port); };
  boost::asio::co_spawn(f.pool, start_server_task(f.core, options), boost::asio::detached);
  // Answered while the port is still taken: the window's calls do not go through the server.
  EXPECT_EQ(f.rpc("ping"), "pong");
  holder.close();
  // Waits for a retry, 5 ms apart, to succeed, then checks that the core has recorded the port
  // that was reported.
  EXPECT_EQ(bound.get_future().get(), f.core.inner().rpc_port.load());
}
