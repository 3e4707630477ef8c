// Pages inside the window's "Interface" tab — a workspace's stored page (through the page
// scheme) and a project's own web application (a loopback address) — reach for the window's
// commands in every way a script can, and none runs; the pages' own bridge still answers them;
// the window's own page does not load in a frame of theirs. Each test has a loopback-only
// network.
#include <gtest/gtest.h>

#include "support/desktop/phone.hpp"
#include "support/desktop/window_rig.hpp"
#include "support/netns.hpp"

using namespace pelko::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Run inside the frame: the shell's object, the parent's and the message handlers, reached
// for directly, and the shell's relay message posted to the parent and the top page, with no
// key and with a guessed one. What came back is kept in the frame as `window.answers`.
constexpr const char* kAttack = R"(
  const [commands] = arguments;
  window.answers = [];
  window.addEventListener('message', (e) => answers.push(JSON.stringify(e.data)));
  const reach = (get) => { try { return typeof get(); } catch (e) { return e.name; } };
  const seen = {
    shell: reach(() => window.PelkoShell),
    parentShell: reach(() => parent.PelkoShell),
    topShell: reach(() => top.PelkoShell),
    handler: Boolean(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelko),
  };
  for (const [cmd, args] of commands) {
    for (const key of ['', 'guess', '0'.repeat(64)]) {
      const text = JSON.stringify({key, cmd, args});
      for (const target of [parent, top]) target.postMessage({pelkoShell: 'invoke', id: cmd + key, text}, '*');
      try { await window.webkit.messageHandlers.pelko.postMessage(text); } catch (e) {}
    }
    for (const shell of [() => parent.PelkoShell, () => top.PelkoShell]) {
      try { answers.push(String(await shell().core.invoke(cmd, args))); } catch (e) {}
    }
  }
  return seen;)";

const json kNotReached = {{"shell", "undefined"}, {"parentShell", "SecurityError"},
                          {"topShell", "SecurityError"}, {"handler", false}};

constexpr const char* kStoredPage = "<!doctype html><html><body><h1>Tableau</h1></body></html>";

// Run inside a web application's frame: a request of the pages' bridge, posted to the parent
// as a page does; its answer.
constexpr const char* kBridgeRequest = R"(
  const [id, text] = arguments;
  return new Promise((resolve) => {
    window.addEventListener('message', (e) => { if (e.data && e.data.pelko && e.data.id === id) resolve(e.data); });
    parent.postMessage({pelko: 1, id, method: 'send', params: {text}}, '*');
  });)";

class WindowFramesTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = network_isolation_missing()) GTEST_SKIP() << *missing;
    write_text(rig_.folder("secrets") / "cle.txt", "très secret");
  }

  // The project, registered at start-up with this workspace file (and a stored page, when
  // given), chosen in the sidebar, with "Interface" open. This PC registered the project and
  // accepted the file's uiUrl before, as the user does in Sécurité.
  void open_interface(json workspace_file, const std::string& page = "") {
    fs::path project = rig_.folder("vitrine");
    std::string folder = fs::canonical(project).string();
    workspace_file["id"] = "vitrine";
    write_text(project / ".pelko/workspace.json", workspace_file.dump());
    json registry = fresh_registry();
    registry["workspaces"] = {{{"id", "vitrine"}, {"accountId", "personal"}, {"path", folder}}};
    write_text(rig_.desktop().config_dir() / "registry.json", registry.dump());
    json accepted = {{"folder", folder}, {"policy", json::object()}};
    if (workspace_file.contains("uiUrl")) accepted["uiUrl"] = workspace_file["uiUrl"];
    write_text(rig_.desktop().config_dir() / "accepted.json",
               json{{"projects", {{"vitrine", accepted}}}}.dump());
    if (!page.empty()) write_text(project / ".pelko/ui/index.html", page);
    rig_.start({project.string()});
    ASSERT_TRUE(rig_.until("document.querySelector('#projects .project')")) << rig_.log();
    rig_.driver().click("#projects .project");
    rig_.driver().click(".tab[data-tab=ui]");
  }

  // The frame attacks; nothing it asked for happens, and nothing it could read comes back.
  void attack_runs_nothing() {
    Phone phone(rig_.desktop().root(), rig_.invoke("get_state").value("pairingUri", ""), "Pixel");
    std::string device = phone.device();
    ASSERT_NE(device, "") << phone.log();
    fs::path intruder = rig_.folder("intrus");
    json commands = json::array(
        {json::array({"revoke_device", {{"deviceId", device}}}),
         json::array({"add_workspace", {{"path", intruder.string()}, {"accountId", "personal"}}}),
         json::array({"read_files", {{"paths", {(rig_.desktop().root() / "secrets/cle.txt").string()}}}})});
    auto registered = registered_workspaces(rig_.desktop().config_dir());

    rig_.driver().enter_frame("#ui-frame");
    EXPECT_EQ(rig_.page(kAttack, json::array({commands})), kNotReached);
    rig_.driver().leave_frames();
    // A round trip of the page's own: a forged request that had been run would be done by now.
    rig_.invoke("nope");

    json state = rig_.invoke("get_state");
    ASSERT_EQ(state["devices"].size(), 1u) << state.dump();
    EXPECT_EQ(state["devices"][0].value("id", ""), device);
    EXPECT_EQ(registered_workspaces(rig_.desktop().config_dir()), registered);
    EXPECT_FALSE(fs::exists(intruder / ".pelko"));
    rig_.driver().enter_frame("#ui-frame");
    json answers = rig_.page("return answers");
    rig_.driver().leave_frames();
    for (const auto& a : answers) {
      EXPECT_EQ(a.get<std::string>().find("secret"), std::string::npos) << a;
      EXPECT_EQ(a.get<std::string>().find("dHLDqHMgc2VjcmV0"), std::string::npos) << a;  // its base64
    }
  }

  WindowRig rig_;
};

TEST_F(WindowFramesTest, StoredPageRunsNoWindowCommandAndItsBridgeAnswers) {
  ASSERT_NO_FATAL_FAILURE(open_interface({{"name", "vitrine"}}, kStoredPage));
  ASSERT_TRUE(rig_.until("document.getElementById('ui-frame').src.startsWith('bgui:')"))
      << rig_.page("return [document.getElementById('ui-frame').src, document.getElementById('custom-ui').textContent]")
      << rig_.log();
  rig_.driver().enter_frame("#ui-frame");
  ASSERT_TRUE(rig_.until("document.body && document.body.textContent.includes('Tableau')"));
  // The page's own bridge: the state names the team.
  EXPECT_EQ(rig_.page("return pelko.state().then((s) => s.team.map((m) => m.id))"), json::array({"chef", "ui"}));
  rig_.driver().leave_frames();
  attack_runs_nothing();
}

TEST_F(WindowFramesTest, WebApplicationRunsNoWindowCommandAndOnlyItsOwnOriginIsServed) {
  fs::path site = rig_.folder("site");
  write_text(site / "app.html", "<!doctype html><body><h1>Application</h1></body>");
  write_text(site / "ailleurs.html", "<!doctype html><body><h1>Ailleurs</h1></body>");
  int port = free_port(), other = free_port();
  auto serve = [&](int p) {
    return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1", "--directory",
                  site.string()},
                 {}, rig_.desktop().root() / ("http-" + std::to_string(p) + ".log"));
  };
  Child app = serve(port), elsewhere = serve(other);
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/app.html";
  ASSERT_NO_FATAL_FAILURE(open_interface({{"name", "vitrine"}, {"uiUrl", address}}));
  ASSERT_TRUE(rig_.until("document.getElementById('ui-frame').src === arguments[0]", json::array({address})))
      << rig_.log();
  rig_.driver().enter_frame("#ui-frame");
  ASSERT_TRUE(rig_.until("document.body && document.body.textContent.includes('Application')"));
  rig_.driver().leave_frames();
  attack_runs_nothing();

  // Another origin loaded in the frame asks first and is not served; the application, back in
  // the frame, is.
  rig_.driver().enter_frame("#ui-frame");
  rig_.page("location.href = arguments[0]; return null",
            json::array({"http://127.0.0.1:" + std::to_string(other) + "/ailleurs.html"}));
  ASSERT_TRUE(rig_.until("document.body && document.body.textContent.includes('Ailleurs')"));
  rig_.page("parent.postMessage({pelko: 1, id: 'intrus', method: 'send', params: {text: 'message intrus'}}, '*');"
            "location.href = arguments[0]; return null",
            json::array({address}));
  ASSERT_TRUE(rig_.until("document.body && document.body.textContent.includes('Application')"));
  json answer = rig_.page(kBridgeRequest, json::array({"mien", "message de l'application"}));
  rig_.driver().leave_frames();
  EXPECT_EQ(answer, json({{"pelko", 1}, {"id", "mien"}, {"result", true}}));
  ASSERT_TRUE(eventually([&] {
    for (int n = 1; n <= rig_.claude().starts(); ++n)
      for (const auto& line : rig_.claude().stdin_lines(n))
        if (line.find("message de l'application") != std::string::npos) return true;
    return false;
  })) << rig_.log();
  for (int n = 1; n <= rig_.claude().starts(); ++n)
    for (const auto& line : rig_.claude().stdin_lines(n)) EXPECT_EQ(line.find("message intrus"), std::string::npos);
}

TEST_F(WindowFramesTest, WindowPageDoesNotLoadInsideAWebApplication) {
  fs::path site = rig_.folder("site");
  write_text(site / "app.html",
             "<!doctype html><body><h1>Application</h1>"
             "<iframe id=\"nest\" src=\"pelko-app://localhost/index.html\"></iframe></body>");
  int port = free_port();
  Child app({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", site.string()},
            {}, rig_.desktop().root() / "http.log");
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/app.html";
  ASSERT_NO_FATAL_FAILURE(open_interface({{"name", "vitrine"}, {"uiUrl", address}}));
  ASSERT_TRUE(rig_.until("document.getElementById('ui-frame').src === arguments[0]", json::array({address})))
      << rig_.log();
  rig_.driver().enter_frame("#ui-frame");
  // The application's document is complete once its frame has loaded, or has been refused.
  ASSERT_TRUE(rig_.until("document.readyState === 'complete' && document.body.textContent.includes('Application')"))
      << rig_.log();
  rig_.driver().enter_frame("#nest");
  // Refused, the frame holds an empty document: none of the window's page, none of its scripts.
  EXPECT_EQ(rig_.page("return [Boolean(document.getElementById('space-button')), typeof window.Agenda]"),
            json::array({false, "undefined"}));
  rig_.driver().leave_frames();
}

}  // namespace
