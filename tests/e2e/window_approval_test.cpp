// The real window with the real agent CLI, offline: the fake model API has the project manager
// run "git push"; Pelko's guard asks the user, the window shows the request, and "Autoriser"
// lets the command run. Inside bubblewrap when the probe finds it working here, else with the
// project's sandbox turned off through "Sécurité…". The network has loopback alone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop/window_rig.hpp"
#include "support/real_claude.hpp"

using namespace pelko::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// `script` run by sh in `folder`; its exit code.
int sh(const fs::path& folder, const std::string& script, const fs::path& log) {
  Child c({"sh", "-c", "cd \"$1\" && " + script, "sh", folder.string()}, {}, log);
  return c.wait().value_or(-1);
}

TEST(WindowApproval, AllowedPushRunsAfterTheUserSaysYes) {
  if (auto why = real_claude_missing()) GTEST_SKIP() << *why;
  OfflineClaude offline;
  WindowRig rig;
  fs::path project = offline.project();
  fs::path log = rig.desktop().root() / "git.log";
  // A repository whose push goes to a bare one inside the project, where the sandbox lets it
  // write.
  ASSERT_EQ(sh(project,
               "git init -q -b main && git config user.name Test && git config user.email t@example.com"
               " && git config push.default current && echo origin.git >> .git/info/exclude"
               " && echo a > a.txt && git add a.txt && git commit -qm init"
               " && git init -q --bare origin.git && git remote add origin ./origin.git",
               log),
            0)
      << read_text(log);

  offline.api().push(ModelReply::text("Je regarde le projet."));
  offline.api().push(ModelReply::tool_use("Bash", {{"command", "git push"}, {"description", "Push"}}, "toolu_push"));
  offline.api().push(ModelReply::text("C'est poussé."));

  // The system's PATH, so that the sandbox probe meets the real bubblewrap.
  Env env = offline.env();
  env.emplace_back("PATH", std::getenv("PATH"));
  rig.start({project.string()}, env);
  ASSERT_TRUE(rig.until("document.querySelector('#projects .project')")) << rig.log();
  rig.driver().click("#projects .project");
  if (auto why = bubblewrap_missing()) {
    std::cerr << "no sandbox: " << *why << "\n";
    rig.driver().click("#ws-header details.menu summary");
    rig.driver().click("#ws-security");
    ASSERT_TRUE(rig.until("!document.getElementById('security').classList.contains('hidden')"));
    if (rig.page("return document.getElementById('sec-sandbox').checked") == true) rig.driver().click("#sec-sandbox");
    rig.driver().click("#security-form button[type=submit]");
    ASSERT_TRUE(rig.until("selected().policy.sandbox === false")) << rig.log();
  }
  ASSERT_TRUE(offline.api().wait_messages(1)) << rig.log();

  rig.driver().click(".tab[data-tab=chat]");
  rig.driver().type("#input", "Pousse le code, s'il te plaît.\xee\x80\x87");
  ASSERT_TRUE(rig.until("document.querySelector('#approvals .approval')")) << rig.log();
  json row = rig.page(R"(
    const row = document.querySelector('#approvals .approval');
    return {who: row.querySelector('b').textContent, what: row.querySelector('code').textContent,
            lock: document.querySelector('#projects .project.active').textContent.includes('🔐')};)");
  std::string chef = rig.page("return chefOf(selected()).name");
  EXPECT_EQ(row, json({{"who", chef + " demande l'autorisation"}, {"what", "git push"}, {"lock", true}}));
  // The command waits for the answer.
  EXPECT_NE(sh(project, "git --git-dir origin.git rev-parse -q --verify main", log), 0);

  rig.driver().click("#approvals .approval button.primary");
  ASSERT_TRUE(rig.until("document.querySelectorAll('#approvals .approval').length === 0")) << rig.log();
  EXPECT_TRUE(rig.until("!document.querySelector('#projects .project.active').textContent.includes('🔐')"));
  ASSERT_TRUE(rig.until("document.getElementById('messages').textContent.includes(\"C'est poussé.\")")) << rig.log();

  // What reached the model was the command's run, not a refusal, and the push happened.
  auto requests = offline.api().messages();
  ASSERT_GE(requests.size(), 3u);
  auto results = tool_results_by_id(requests.back());
  ASSERT_TRUE(results.count("toolu_push")) << requests.back().dump();
  std::string result = tool_result_text(results["toolu_push"]);
  EXPECT_FALSE(results["toolu_push"].value("is_error", false)) << result;
  EXPECT_NE(result.find("main -> main"), std::string::npos) << result;
  EXPECT_EQ(sh(project, "test \"$(git rev-parse HEAD)\" = \"$(git --git-dir origin.git rev-parse main)\"", log), 0);
}

}  // namespace
