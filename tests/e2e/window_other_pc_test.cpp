// The window driving another PC of the same account through the relay server: a second core
// (tests/tools/rpc_harness) linked to the relay stand-in as the account's other PC, chosen in
// the space menu; its project, its agent and its stored page, as this PC's would be. The
// network has loopback alone.
#include <gtest/gtest.h>

#include "support/desktop/window_rig.hpp"
#include "support/fake_relay.hpp"
#include "support/netns.hpp"

using namespace pelko::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "jeton-du-compte";

// The other PC: its own configuration folder, stand-in CLI and project with a stored page,
// linked to the relay.
struct OtherPc {
  TempDir root;
  FakeClaude claude;
  FakeBwrap bwrap;
  fs::path project = root / "entrepot";
  Child harness;

  explicit OtherPc(const FakeRelay& relay) : harness(start(relay)) {}

  Child start(const FakeRelay& relay) {
    write_text(root / "config/registry.json", fresh_registry().dump());
    write_text(project / ".pelko/workspace.json", json{{"name", "entrepot"}}.dump());
    write_text(project / ".pelko/ui/index.html", "<!doctype html><body><h1>Atelier distant</h1></body>");
    Env env = claude.env();
    for (auto& pair : bwrap.env()) env.push_back(pair);
    env.insert(env.end(), {{"PELKO_CONFIG_DIR", (root / "config").string()}, {"HOME", root.path().string()}});
    return Child({std::string(PELKO_BINARY_DIR) + "/tests/rpc_harness", "--port", "0", "--server", relay.server_url(),
                  kToken, project.string()},
                 env, root / "harness.log");
  }

  // Whether its project manager read `text`.
  bool read(const std::string& text) const {
    for (int n = 1; n <= claude.starts(); ++n)
      for (const auto& line : claude.stdin_lines(n))
        if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(WindowOtherPc, SpaceMenuDrivesTheOtherPcItsAgentAndItsPage) {
  if (auto missing = network_isolation_missing()) GTEST_SKIP() << *missing;
  FakeRelay relay;
  OtherPc other(relay);
  WindowRig rig;
  rig.set_server(relay.server_url(), kToken);
  rig.start();

  // Once both PCs are linked, the menu's list, read again, shows the other one.
  const std::string other_space = "[...document.querySelectorAll('#space-list .space-item')].find((i) =>"
                                  " i.querySelector('.tag').textContent === 'par le serveur')";
  rig.driver().click("#space-button");
  ASSERT_TRUE(eventually([&] {
    rig.driver().click("#space-list button.ghost");
    return rig.page("return Boolean(" + other_space + ")") == true;
  })) << rig.page("return document.getElementById('space-list').textContent") << rig.log();
  rig.page("return " + other_space + ".click()");

  // Its project, and a message that reaches its agent.
  ASSERT_TRUE(rig.until("document.body.classList.contains('remote')"
                        " && [...document.querySelectorAll('#projects .project .name')].some((n) => n.textContent === 'entrepot')"))
      << rig.page("return document.getElementById('projects').textContent") << rig.log();
  rig.driver().click("#projects .project");
  rig.driver().click(".tab[data-tab=chat]");
  rig.driver().type("#input", "Bonjour l'autre PC\xee\x80\x87");
  EXPECT_TRUE(eventually([&] { return other.read("Bonjour l'autre PC"); })) << read_text(other.root / "harness.log");

  // Its stored page, through the page scheme's road to other PCs, with a working bridge.
  rig.driver().click(".tab[data-tab=ui]");
  ASSERT_TRUE(rig.until("document.getElementById('ui-frame').src.startsWith('bgui://localhost/remote/')"))
      << rig.page("return document.getElementById('ui-frame').src") << rig.log();
  rig.driver().enter_frame("#ui-frame");
  ASSERT_TRUE(rig.until("document.body && document.body.textContent.includes('Atelier distant')")) << rig.log();
  EXPECT_EQ(rig.page("return pelko.state().then((s) => s.team.map((m) => m.id))"), json::array({"chef", "ui"}));
  rig.driver().leave_frames();
}

}  // namespace
