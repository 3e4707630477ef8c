// The real application on a desktop of its own (Xvfb, a private session bus, fresh XDG
// folders), seen through X and driven through WebKitWebDriver. Each test runs in a network
// namespace that has only loopback.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/websocket.hpp"
#include "support/desktop/session.hpp"
#include "support/desktop/sni_watcher.hpp"
#include "support/desktop/webdriver.hpp"
#include "support/desktop/xwindow.hpp"
#include "support/netns.hpp"

using namespace pelko::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAppId = "app.pelko.desktop";

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = network_isolation_missing()) GTEST_SKIP() << *missing;
  }

  // The window of `pid` once it satisfies `condition`.
  XWindowInfo window_when(pid_t pid, const char* what,
                          const std::function<bool(const XWindowInfo&)>& condition) {
    std::optional<XWindowInfo> seen;
    bool ok = eventually([&] {
      seen = x_.main_window(pid);
      return seen && condition(*seen);
    });
    EXPECT_TRUE(ok) << "never " << what << "; last title \"" << (seen ? seen->title : "")
                    << "\"; log:\n" << log();
    return seen.value_or(XWindowInfo{});
  }

  std::string log() const { return fs::exists(desktop_.log()) ? read_text(desktop_.log()) : ""; }

  // The pid of the application the driver started: the owner of the window.
  pid_t app_pid() {
    pid_t pid = 0;
    eventually([&] {
      pid = app_pid_of(desktop_.config_dir());
      return pid != 0;
    });
    return pid;
  }

  // Starts the application under the driver; its pid (0 when it cannot be found).
  pid_t start_driven(const std::vector<std::string>& args = {}) {
    driver().start_app(args);
    pid_t pid = app_pid();
    EXPECT_NE(pid, 0) << log();
    return pid;
  }

  // Once the page has reached this PC, it names the window after it.
  void page_connected(pid_t pid) {
    window_when(pid, "named by the page", [](const XWindowInfo& i) { return i.title.starts_with("Pelko — "); });
  }

  // The page sets the title, and X shows it (after the page's own name, which would
  // overwrite it).
  void retitle(pid_t pid, const std::string& title) {
    page_connected(pid);
    driver().execute("return window.PelkoShell.window.setTitle(arguments[0])", json::array({title}));
    window_when(pid, "retitled", [&](const XWindowInfo& i) { return i.title == title; });
  }

  WebDriver& driver() {
    if (!driver_) driver_ = std::make_unique<WebDriver>(desktop_);
    return *driver_;
  }

  DesktopSession desktop_;
#ifdef PELKO_SANITIZE
  // Without a tray host the tray library (not instrumented) falls back to a status icon whose
  // search of GTK's icon path reads past the end of the array: the sanitizers' allocator puts
  // that read on an unmapped page and the application dies. A host keeps it off that path.
  StatusNotifierWatcher tray_host_{desktop_.bus()};
#endif
  XDisplay x_{desktop_.display()};
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(WindowTest, OpensAtItsSizeAndClosingOnlyHidesIt) {
  Child app = desktop_.start_pelko({});
  XWindowInfo w = window_when(app.pid(), "shown", [](const XWindowInfo& i) { return i.mapped; });
  EXPECT_EQ(w.title, "Pelko");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1180, 780));
  EXPECT_EQ(w.min_size, std::pair(860, 560));
  EXPECT_FALSE(w.max_size.has_value());

  x_.request_close(w.id);
  window_when(app.pid(), "hidden", [](const XWindowInfo& i) { return !i.mapped; });
  EXPECT_TRUE(app.running());

  // A second launch hands over before it touches a configuration folder, and exits 0.
  fs::path elsewhere = desktop_.root() / "second-config";
  fs::create_directories(desktop_.root() / "project");
  Child second = desktop_.start_pelko({(desktop_.root() / "project").string()},
                                      {{"PELKO_CONFIG_DIR", elsewhere.string()}});
  EXPECT_EQ(second.wait(), 0) << log();
  EXPECT_FALSE(fs::exists(elsewhere));
  window_when(app.pid(), "shown again", [](const XWindowInfo& i) { return i.mapped; });
  EXPECT_TRUE(registered_workspaces(desktop_.config_dir()).empty()) << "the running instance added nothing";
  EXPECT_FALSE(fs::exists(desktop_.root() / "project/.pelko"));
  EXPECT_TRUE(app.running());
}

TEST_F(WindowTest, PageTalksToTheShellThroughItsBridge) {
  pid_t pid = start_driven();
  ASSERT_NE(pid, 0);
  retitle(pid, "Pelko — essai é");

  // Rejections are plain strings.
  json rejected = driver().execute(R"(
    const outcome = (p) => p.then((v) => ['resolved', v], (e) => [typeof e, e]);
    const invoke = window.PelkoShell.core.invoke;
    return Promise.all([
      outcome(invoke('nope')),
      outcome(invoke('plugin:updater|check')),
      outcome(invoke('plugin:windows|close', {label: 'main'})),
      outcome(invoke('rpc', {space: 'local', method: 'ping', params: null})),
      outcome(invoke('plugin:windows|set_title', {value: 5})),
    ]);)");
  EXPECT_EQ(rejected, json::parse(R"([
    ["string", "Command nope not found"],
    ["string", "Command plugin:updater|check not allowed by ACL"],
    ["string", "Command plugin:windows|close not allowed by ACL"],
    ["resolved", "pong"],
    ["string", "argument « value » manquant ou invalide pour plugin:windows|set_title"]
  ])"));

  json other = driver().execute(R"(
    const shell = window.PelkoShell;
    const unlisten = await shell.event.listen('pelko://notice', () => {});
    unlisten();
    return [typeof unlisten, shell.core.convertFileSrc('w-1/3', 'bgui'), Object.isFrozen(shell),
            typeof window.webkit === 'undefined' || !window.webkit.messageHandlers ||
              !window.webkit.messageHandlers.pelko];)");
  EXPECT_EQ(other, json::parse(R"(["function", "bgui://localhost/w-1%2F3", true, true])"));
}

TEST_F(WindowTest, OpenFileDialogClosedGivesNull) {
  pid_t pid = start_driven();
  ASSERT_NE(pid, 0);
  driver().execute(
      "window.picked = window.PelkoShell.dialog.open({directory: true, title: 'Choisir un dossier'});"
      "return null");
  std::optional<XWindowInfo> dialog;
  ASSERT_TRUE(eventually([&] {
    dialog = x_.dialog(pid);
    return dialog && dialog->mapped;
  })) << log();
  EXPECT_EQ(dialog->title, "Choisir un dossier");
  x_.request_close(dialog->id);
  EXPECT_EQ(driver().execute("return window.picked.then(JSON.stringify, (e) => 'rejected: ' + e)"),
            "null");
}

TEST_F(WindowTest, ForgedRequestsRunNothing) {
  pid_t pid = start_driven();
  ASSERT_NE(pid, 0);
  retitle(pid, "avant");
  // The page's own frame posts a relay message with a wrong key: the shell refuses it.
  json reply = driver().execute(R"(
    return new Promise((resolve) => {
      window.addEventListener('message', (e) => {
        if (e.data && e.data.pelkoShell === 'reply' && e.data.id === 'forged') resolve(e.data.reply);
      });
      const text = JSON.stringify({key: 'guess', cmd: 'plugin:windows|set_title', args: {value: 'pirate'}});
      window.postMessage({pelkoShell: 'invoke', id: 'forged', text}, '*');
    });)");
  EXPECT_EQ(json::parse(reply.get<std::string>()), json({{"error", "requête refusée"}}));
  // A script inserted at run time is refused by the page policy.
  json injected = driver().execute(R"(
    const s = document.createElement('script');
    s.textContent = 'window.injectedRan = true;';
    document.head.appendChild(s);
    return window.injectedRan === true;)");
  EXPECT_EQ(injected, false);
  // A round trip after the forged message: had it run, the title would have changed first.
  driver().execute("return window.PelkoShell.core.invoke('nope').catch(() => null)");
  EXPECT_EQ(x_.main_window(pid)->title, "avant");
}

TEST_F(WindowTest, FramesOfWorkspacePagesAndWebAppsLoadButNeverInvoke) {
  // A stored workspace page and a project's web application, both trying the bridge.
  const std::string attempt = R"(<script>
    const text = JSON.stringify({key: '', cmd: 'plugin:windows|set_title', args: {value: 'pirate'}});
    parent.postMessage({pelkoShell: 'invoke', id: 1, text}, '*');
    top.postMessage({pelkoShell: 'invoke', id: 2, text}, '*');
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelko;
    if (handler) handler.postMessage(text);
    const page = location.protocol === 'bgui:' ? {charset: document.characterSet} : {};
    parent.postMessage({frame: location.protocol, handler: !!handler, shell: !!window.PelkoShell, ...page}, '*');
  </script>)";
  fs::path project = desktop_.root() / "project";
  write_text(project / ".pelko/ui-versions/1.html", "<body>page" + attempt + "</body>");
  fs::path site = desktop_.root() / "site";
  write_text(site / "app.html", "<body>app" + attempt + "</body>");
  int port = free_port();
  Child web({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
             site.string()},
            {}, desktop_.root() / "http.log");

  pid_t pid = start_driven({project.string()});
  ASSERT_NE(pid, 0);
  auto ids = registered_workspaces(desktop_.config_dir());
  ASSERT_EQ(ids.size(), 1u);
  retitle(pid, "avant");
  json seen = driver().execute(R"(
    const [id, port] = arguments;
    const seen = [];
    const done = new Promise((resolve) => window.addEventListener('message', (e) => {
      if (e.data && e.data.frame) { seen.push(e.data); if (seen.length === 2) resolve(); }
    }));
    for (const src of [window.PelkoShell.core.convertFileSrc(id + '/1', 'bgui'),
                       'http://127.0.0.1:' + port + '/app.html']) {
      const frame = document.createElement('iframe');
      frame.src = src;
      document.body.appendChild(frame);
    }
    await done;
    await window.PelkoShell.core.invoke('nope').catch(() => null);
    return seen.sort((a, b) => a.frame < b.frame ? -1 : 1);)",
                                json::array({ids[0], port}));
  EXPECT_EQ(seen, json::parse(R"([{"frame": "bgui:", "handler": false, "shell": false, "charset": "UTF-8"},
                                 {"frame": "http:", "handler": false, "shell": false}])"));
  EXPECT_EQ(x_.main_window(pid)->title, "avant");
}

TEST_F(WindowTest, MainFrameNeverLeavesTheAppOrigin) {
  fs::path site = desktop_.root() / "site";
  write_text(site / "away.html", "<body>away</body>");
  int port = free_port();
  fs::path served = desktop_.root() / "http.log";
  Child web({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
             site.string()},
            {}, served);
  ASSERT_NE(start_driven(), 0);
  driver().execute("location.href = 'http://127.0.0.1:' + arguments[0] + '/away.html'; return null",
                   json::array({port}));
  // The request went out; the shell refuses its answer as the window's page.
  ASSERT_TRUE(eventually([&] { return read_text(served).find("GET /away.html") != std::string::npos; }));
  auto navigated = [&] { return driver().execute("return location.href") != "pelko-app://localhost/index.html"; };
  EXPECT_FALSE(eventually(navigated, std::chrono::seconds(3)));
  EXPECT_EQ(driver().execute("return window.PelkoShell.core.invoke('nope').catch((e) => e)"),
            "Command nope not found");
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  ASSERT_NE(start_driven(), 0);
  driver().execute("localStorage.setItem('essai', 'gardé'); return null");
  driver().end_app();
  ASSERT_TRUE(eventually([&] { return !bus_name_owned(desktop_.bus(), kAppId); })) << log();
  driver().start_app();
  EXPECT_EQ(driver().execute("return localStorage.getItem('essai')"), "gardé");
}


// The answer of a TLS WebSocket "ping" on this namespace's port 7777, or none when nothing
// answers there.
std::optional<std::string> ping_7777() {
  namespace asio = boost::asio;
  asio::io_context io;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_verify_mode(asio::ssl::verify_none);  // the test knows whom it talks to
  auto call = [&]() -> asio::awaitable<std::string> {
    pelko::ws::Socket s = co_await pelko::ws::connect(io.get_executor(), "wss://127.0.0.1:7777/", tls);
    co_await asio::co_spawn(s.executor(), s.send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
                            asio::use_awaitable);
    pelko::ws::Message m = co_await asio::co_spawn(s.executor(), s.receive(), asio::use_awaitable);
    co_return m.data;
  };
  auto reply = asio::co_spawn(io, call(), asio::use_future);
  io.run();
  try {
    return json::parse(reply.get()).value("result", "");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST_F(WindowTest, PageDrivesThisPcThroughItsOwnSession) {
  pid_t pid = start_driven();
  ASSERT_NE(pid, 0);
  page_connected(pid);
  json first = driver().execute(R"(
    const shell = window.PelkoShell;
    window.notices = [];
    await shell.event.listen('pelko://notice', (e) => window.notices.push(e.payload));
    const hello = await shell.core.invoke('rpc', {space: 'local', method: 'session.hello', params: {lastEventId: 0}});
    const state = await shell.core.invoke('get_state');
    return [hello.serverName === state.serverName, Array.isArray(hello.events), Object.keys(state)];)");
  EXPECT_EQ(first, json::parse(R"([true, true, ["version", "serverName", "port", "fingerprint",
    "hosts", "pairingUri", "preferences", "accounts", "workspaces", "limits", "identities",
    "approvals", "sandbox", "devices", "skillsServer", "localModel", "localModelId"]])"));

  fs::create_directories(desktop_.root() / "project");
  json notice = driver().execute(R"(
    const id = await window.PelkoShell.core.invoke('add_workspace', {path: arguments[0], accountId: 'personal'});
    const changed = () => window.notices.find((n) => JSON.parse(n.text).params.kind === 'registry.changed');
    while (!changed()) await new Promise((r) => setTimeout(r, 20));
    const frame = JSON.parse(changed().text);
    return [typeof id, changed().space, frame.method];)",
                                  json::array({(desktop_.root() / "project").string()}));
  EXPECT_EQ(notice, json::parse(R"(["string", "local", "event"])"));
}

TEST_F(WindowTest, WithItsPortTakenTheWindowWorksAndOnceFreedTheServerAnswers) {
  driver();  // started first, so that it does not inherit the held port
  boost::asio::io_context io;
  auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), 7777));
  ASSERT_NE(start_driven(), 0);
  EXPECT_EQ(driver().execute("return window.PelkoShell.core.invoke('rpc', {space: 'local', method: 'ping', params: null})"),
            "pong");
  holder.reset();
  std::optional<std::string> answer;
  EXPECT_TRUE(eventually([&] { return (answer = ping_7777()).has_value(); })) << log();
  EXPECT_EQ(answer, "pong");
}

}  // namespace

int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
