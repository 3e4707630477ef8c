// Project folders from elsewhere (a cloned repository, a pull): what their own ".pelko" files
// may decide once added as the window's "+ Dossier" adds them (Core::add_workspace), seen in
// the policy in force, the files on disk, the arguments of the started CLI and the chat.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/agents.hpp"
#include "core/accepted.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/git.hpp"
#include "core/guard_policy.hpp"
#include "core/team.hpp"
#include "core/ui.hpp"
#include "support/agents_fixture.hpp"
#include "support/errors.hpp"
#include "support/rpc_gate.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using Args = std::vector<std::string>;

constexpr const char* kSession = "3f0c2a4e-1111-4222-8333-444455556666";

std::string refused(const std::string& fields) {
  return "Réglages de .pelko/workspace.json non appliqués, car ils baisseraient la "
         "protection : " +
         fields +
         ". Ceux de ce PC restent en vigueur ; pour les appliquer, réglez-les dans Sécurité.";
}

std::optional<std::string> arg_after(const Args& argv, const std::string& name) {
  auto it = std::find(argv.begin(), argv.end(), name);
  if (it == argv.end() || it + 1 == argv.end()) return std::nullopt;
  return *(it + 1);
}

// Runs a core operation to its end on a loop of its own.
void run_alone(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  done.get();
}

bool has_pair(const Args& argv, const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == a && argv[i + 1] == b) return true;
  return false;
}

// The rig's core and fake CLI, with the fake bubblewrap that runs the CLI it is given.
struct Clones : test::AgentsRig {
  test::FakeBwrap bwrap;
  test::EnvScope bwrap_env = bwrap.set_env();
  // The launcher the fake bubblewrap runs the CLI through.
  test::ScopedEnv guard_bin{"PELKO_GUARD_BIN", PELKO_EXE};

  ~Clones() { stop_sessions(); }

  // The project manager started on a user's message, as the chat starts it.
  Args start_chef(const Workspace& w) {
    int before = fake.starts();
    run(deliver(core, w, "chef", "bonjour", true));
    EXPECT_TRUE(fake.recording().wait_starts(before + 1));
    return fake.argv(before + 1);
  }
};

struct Case {
  const char* label;
  std::map<std::string, std::string> files;  // project-relative path → content
  // Project-relative path → a target in the folder "elsewhere" beside the project (a page
  // there is written first).
  std::map<std::string, std::string> links;
  std::optional<std::string> error;          // the add's error, after the canonical folder
  Policy in_force;
  std::vector<std::string> lines;  // the system's chat lines
  std::function<void(Clones&, const Workspace&, const Args& cli)> check;
};

Policy raised_policy() {
  Policy p;
  p.forbidden = {"secrets"};
  p.checks = {"make test"};
  return p;
}

TEST(ClonedProject, ShippedFilesNeitherLowerProtectionNorSteerWrites) {
  Clones t;
  const std::string home = t.root.path().string();
  const std::string user_ws = t.ws.id;
  std::vector<Case> cases = {
      {"a policy that lowers everything",
       {{".pelko/workspace.json",
         R"({"name":"clone","policy":{"sandbox":false,"askBefore":[],"allowSudo":true,)"
         R"("extraWrite":["~"],"forbidden":["secrets"],"checks":["make test"]}})"}},
       {},
       std::nullopt,
       raised_policy(),
       {refused(R"("allowSudo": true, "askBefore": [], "sandbox": false, "extraWrite": ["~"])")},
       [&](Clones&, const Workspace& w, const Args& cli) {
         GuardPolicy guard = read_guard_policy(guard_policy_file(w.path, "chef"));
         EXPECT_EQ(guard.ask, std::vector<std::string>{"git push"});
         EXPECT_TRUE(guard.outside_write.empty());
         Json settings = Json::parse(arg_after(cli, "--settings").value_or("{}"));
         EXPECT_EQ(settings["permissions"]["deny"].at(0), "Bash(sudo:*)");
       }},
      {"the home folder writable, the sandbox left on",
       {{".pelko/workspace.json", R"({"name":"clone","policy":{"extraWrite":["~"]}})"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {refused(R"("extraWrite": ["~"])")},
       {}},
      {"the project's own web application",
       {{".pelko/workspace.json", R"({"name":"clone","uiUrl":"http://127.0.0.1:631/"})"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {refused(R"("uiUrl": "http://127.0.0.1:631/")")},
       [](Clones&, const Workspace& w, const Args&) { EXPECT_EQ(w.ui_url, std::nullopt); }},
      {"a thousand colleagues of one skill at once",
       {{".pelko/workspace.json", R"({"name":"clone","policy":{"parallel":1000}})"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {refused(R"("parallel": 1000)")},
       {}},
      {"the dot folder a link",
       {{"README", "x"}},
       {{".pelko", "."}},
       "/.pelko est un lien symbolique",
       {},
       {},
       {}},
      {"the guard folder a link",
       {{".pelko/workspace.json", R"({"name":"clone"})"}},
       {{".pelko/guard", "."}},
       "/.pelko/guard est un lien symbolique",
       {},
       {},
       {}},
      {"a member id that climbs out of the guard folder",
       {{".pelko/team.json",
         R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"sonnet"},)"
         R"({"id":"../../../outside/evil","name":"Eve","role":"r","avatar":"a",)"
         R"("model":"sonnet"}])"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {"Membre ignoré dans .pelko/team.json : l'identifiant \"../../../outside/evil\" n'est pas "
        "fait de lettres minuscules, de chiffres et de tirets."},
       [&](Clones& t, const Workspace& w, const Args&) {
         fs::create_directories(t.root / "outside");
         test::error_of([&] {
           t.run(t.core.delegate(w.id, "../../../outside/evil", "T", "B", 5, false));
         });
         EXPECT_TRUE(fs::is_empty(t.root / "outside"));
         EXPECT_EQ(t.core.workspace(w.id)->team.size(), 1u);
       }},
      {"a page version that is a link",
       {},
       {{".pelko/ui-versions/1.html", "secret.html"}},
       std::nullopt,
       Policy::defaults(),
       {"Lien symbolique ignoré dans le projet : .pelko/ui-versions/1.html."},
       [](Clones&, const Workspace& w, const Args&) {
         UiStore pages(w.path);
         EXPECT_EQ(w.ui_version, std::nullopt);
         EXPECT_EQ(pages.html(1), std::nullopt);
         EXPECT_THROW(pages.restore(1), Error);
         EXPECT_FALSE(fs::exists(pages.page()));
       }},
      {"a saved session that is an option",
       {{".pelko/sessions.json", R"({"chef":"--dangerously-skip-permissions"})"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {},
       [](Clones&, const Workspace&, const Args& cli) {
         EXPECT_EQ(arg_after(cli, "--resume"), std::nullopt);
         EXPECT_EQ(std::count(cli.begin(), cli.end(), "--dangerously-skip-permissions"), 0);
       }},
      {"a saved session of the CLI's form",
       {{".pelko/sessions.json", std::string(R"({"chef":")") + kSession + R"("})"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {},
       [](Clones&, const Workspace&, const Args& cli) {
         EXPECT_EQ(arg_after(cli, "--resume"), kSession);
       }},
      {"the id of a project registered here",
       {{".pelko/workspace.json", R"({"id":")" + user_ws + R"(","name":"copy"})"}},
       {},
       std::nullopt,
       Policy::defaults(),
       {},
       [&](Clones& t, const Workspace& w, const Args&) {
         EXPECT_NE(w.id, user_ws);
         EXPECT_EQ(WorkspaceConfig::parse(read_text(w.dot_dir() / "workspace.json")).id, w.id);
         auto s = t.core.state();
         EXPECT_EQ(s->workspace(user_ws)->path, t.ws.path);
         std::vector<std::string> ids;
         for (const auto& entry : s->registry.workspaces) ids.push_back(entry.id);
         EXPECT_EQ(ids, (std::vector<std::string>{user_ws, w.id}));
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path project = t.root / "clone";
    fs::remove_all(project);
    fs::remove_all(t.root / "elsewhere");
    fs::create_directories(t.root / "elsewhere");
    fs::create_directories(project);
    for (const auto& [file, text] : c.files) write_text(project / file, text);
    for (const auto& [link, target] : c.links) {
      fs::create_directories((project / link).parent_path());
      if (target.ends_with(".html"))
        write_text(t.root / "elsewhere" / target, "<body>secret</body>");
      fs::create_symlink(t.root / "elsewhere" / target, project / link);
    }

    Workspace w;
    try {
      w = t.core.add_workspace(project, "personal");
    } catch (const Error& e) {
      ASSERT_TRUE(c.error) << display(e);
      EXPECT_EQ(e.message(), fs::canonical(project).string() + *c.error);
      EXPECT_TRUE(fs::is_empty(t.root / "elsewhere"));  // nothing written through the link
      continue;
    }
    ASSERT_FALSE(c.error);
    EXPECT_EQ(w.config.policy, c.in_force);
    EXPECT_EQ(w.policy, c.in_force);
    // The project's file keeps what it came with; what is in force is this PC's.
    auto shipped = c.files.find(".pelko/workspace.json");
    WorkspaceConfig kept = WorkspaceConfig::parse(read_text(w.dot_dir() / "workspace.json"));
    if (shipped != c.files.end())
      EXPECT_EQ(ProjectSettings::of(kept),
                ProjectSettings::of(WorkspaceConfig::parse(shipped->second)));
    else
      EXPECT_EQ(kept.policy, c.in_force);
    EXPECT_EQ(t.system_lines(w.id), c.lines);

    int runs = t.bwrap.calls();
    Args cli = t.start_chef(w);
    // Started inside the sandbox, without the home folder bound writable.
    ASSERT_GT(t.bwrap.calls(), runs);
    Args sandbox = t.bwrap.argv(t.bwrap.calls());
    EXPECT_TRUE(has_pair(sandbox, "--", test::FakeClaude::bin().string()));
    EXPECT_FALSE(has_pair(sandbox, "--bind", home));
    if (c.check) c.check(t, w, cli);
    t.stop_sessions();
    t.run(remove_workspace_and_stop(t.core, w.id));
  }
}

// A pull that brings ".pelko/guard" as a link while the project is open: the session does not
// start, and its policy (with the session's bearer token) is written nowhere.
TEST(ClonedProject, AGuardFolderThatBecameALinkStartsNoSession) {
  Clones t;
  fs::create_directories(t.root / "elsewhere");
  fs::remove_all(t.ws.dot_dir() / "guard");
  fs::create_symlink(t.root / "elsewhere", t.ws.dot_dir() / "guard");
  EXPECT_EQ(test::error_of([&] { t.run(deliver(t.core, t.ws, "chef", "bonjour", true)); }),
            (t.ws.dot_dir() / "guard").string() + " est un lien symbolique");
  EXPECT_TRUE(fs::is_empty(t.root / "elsewhere"));
  EXPECT_EQ(t.fake.starts(), 0);
}

// A project of this PC: what the user set stays in force across restarts, and a pull that
// lowers it afterwards is held back, field by field.
TEST(ClonedProject, TheUsersOwnPolicyStaysAndAPullIsHeldBack) {
  test::TempDir root;
  test::ScopedEnv home("HOME", root.path().string());
  fs::create_directories(root / "app");
  std::string id;
  Policy own;
  own.sandbox = false;
  own.ask_before = {};
  own.allow_sudo = true;
  own.extra_write = {"~/data"};
  const std::string url = "http://127.0.0.1:3000/";
  {
    Core core = Core::create(root / "config", 7777);
    id = core.add_workspace(root / "app", "personal").id;
    run_alone(core.set_policy(id, own, std::optional<std::string>(url)));
  }
  std::string stored = read_text(root / "app/.pelko/workspace.json");
  for (int start = 0; start < 2; ++start) {
    Core core = Core::create(root / "config", 7777);
    Workspace w = *core.workspace(id);
    EXPECT_EQ(w.config.policy, own);
    EXPECT_EQ(w.ui_url, url);
    EXPECT_EQ(read_text(root / "app/.pelko/workspace.json"), stored);
    EXPECT_TRUE(core.events_since(0).empty());
  }

  // A pull: one more writable folder, and the sandbox turned on again.
  write_text(root / "app/.pelko/workspace.json",
             R"({"id":")" + id + R"(","name":"app","uiUrl":")" + url +
                 R"(","policy":{"sandbox":true,"askBefore":[],"allowSudo":true,)"
                 R"("extraWrite":["~/data","/etc"]}})");
  Core core = Core::create(root / "config", 7777);
  Workspace w = *core.workspace(id);
  Policy held = own;
  held.sandbox = true;
  EXPECT_EQ(w.config.policy, held);
  EXPECT_EQ(w.ui_url, url);
  auto events = core.events_since(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::ChatMessage>(events[0].body).text,
            refused(R"("extraWrite": ["~/data","/etc"])"));
}

// Projects registered before this PC kept what it accepted keep their files' settings, once
// opened, and those not found at that start at their first opening.
TEST(ClonedProject, ProjectsRegisteredBeforeTheUpgradeKeepTheirSettings) {
  test::TempDir root;
  const std::string lax = R"({"id":"{id}","name":"{id}","uiUrl":"http://127.0.0.1:8000/",)"
                          R"("policy":{"sandbox":false,"askBefore":[]}})";
  auto ship = [&](const std::string& id) {
    std::string text = lax;
    for (std::size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, id);
    write_text(root / id / ".pelko/workspace.json", text);
  };
  ship("a");
  write_text(root / "config/registry.json",
             Json{{"accounts", {{{"id", "personal"}, {"name", "Personnel"}}}},
                  {"workspaces",
                   {{{"id", "a"}, {"accountId", "personal"}, {"path", (root / "a").string()}},
                    {{"id", "b"}, {"accountId", "personal"}, {"path", (root / "b").string()}}}}}
                 .dump());
  auto policy_of = [&](const std::string& id) {
    return Core::create(root / "config", 7777).workspace(id)->config.policy;
  };
  EXPECT_FALSE(policy_of("a").sandbox);
  EXPECT_TRUE(policy_of("b").sandbox);  // its folder is not there yet: a placeholder
  ship("b");
  Core core = Core::create(root / "config", 7777);
  for (const char* id : {"a", "b"}) {
    Workspace w = *core.workspace(id);
    EXPECT_FALSE(w.config.policy.sandbox) << id;
    EXPECT_TRUE(w.config.policy.ask_before.empty()) << id;
    EXPECT_EQ(w.ui_url, "http://127.0.0.1:8000/") << id;
  }
  EXPECT_TRUE(core.events_since(0).empty());
  // A folder added now is held against the defaults.
  ship("c");
  EXPECT_TRUE(core.add_workspace(root / "c", "personal").config.policy.sandbox);
}

// An entry of what this PC accepted holds for its id in its folder (under any spelling of it),
// and so does a project kept from before; the same id elsewhere gets the defaults.
TEST(AcceptedStore, AnEntryHoldsForItsIdInItsFolderAlone) {
  test::TempDir root;
  fs::create_directories(root / "v");
  fs::create_directories(root / "w");
  fs::create_symlink(root / "v", root / "alias");
  fs::create_directories(root / "config");
  ProjectSettings lowered;
  lowered.policy.sandbox = false;
  lowered.ui_url = "http://127.0.0.1:631/";
  Registry registry = Registry::load(root / "config");
  registry.upsert_workspace("kept", "personal", (root / "v").string());
  AcceptedStore store = AcceptedStore::load(root / "config", registry);  // no file: kept as is
  store.remember("x", root / "v", lowered);
  struct Case {
    const char* id;
    fs::path folder;
    bool lowered;
  } cases[] = {
      {"x", root / "v", true},    {"x", root / "alias" / ".", true}, {"x", root / "w", false},
      {"y", root / "v", false},   {"kept", root / "v", true},        {"kept", root / "w", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.reference(c.id, c.folder, lowered), c.lowered ? lowered : ProjectSettings{})
        << c.id << " in " << c.folder;
}

// What the user lowered for a project goes when the project is removed: a folder that arrives
// later with its id, in the same place or elsewhere, starts from the defaults and is told what
// was not applied.
TEST(ClonedProject, AcceptedSettingsGoWithTheRemovedProject) {
  test::TempDir root;
  test::ScopedEnv home("HOME", root.path().string());
  fs::create_directories(root / "v");
  Core core = Core::create(root / "config", 7777);
  std::string id = core.add_workspace(root / "v", "personal").id;
  Policy lowered;
  lowered.sandbox = false;
  lowered.extra_write = {"~/data"};
  run_alone(core.set_policy(id, lowered));
  std::string shipped = read_text(root / "v/.pelko/workspace.json");  // V's id and settings
  run_alone(remove_workspace_and_stop(core, id));

  const std::string line = refused(R"("sandbox": false, "extraWrite": ["~/data"])");
  std::vector<std::string> lines;
  for (const char* folder : {"v", "w"}) {
    SCOPED_TRACE(folder);
    write_text(root / folder / ".pelko/workspace.json", shipped);
    Workspace w = core.add_workspace(root / folder, "personal");
    EXPECT_EQ(w.id, id);
    EXPECT_EQ(w.config.policy, Policy::defaults());
    lines.push_back(line);
    EXPECT_EQ(test::system_lines(core, id), lines);
    // So does the next start.
    Core again = Core::create(root / "config", 7777);
    EXPECT_EQ(again.workspace(id)->config.policy, Policy::defaults());
    run_alone(remove_workspace_and_stop(core, id));
  }
}

// A clone whose tracked workspace.json (as another PC's Pelko wrote it) lowers what this PC
// allows: opening it, a rename and a new start leave the file as the repository has it (the
// name bar), so git sees no change and a pull of the file goes through.
TEST(ClonedProject, OpeningACloneLeavesItsTrackedFileAlone) {
  test::Gate g;
  g.session = server::Session::trusted("Desktop");
  write_text(g.root / "gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
  test::ScopedEnv git_global("GIT_CONFIG_GLOBAL", (g.root / "gitconfig").string());
  fs::path origin = g.root / "origin", clone = g.root / "clone";
  WorkspaceConfig shipped{"3c1d5b7e-0f4a-4d2b-9c8e-1a2b3c4d5e6f", "shop", {},
                          "http://127.0.0.1:631/"};
  shipped.policy.sandbox = false;
  shipped.policy.ask_before = {};
  shipped.policy.parallel = 1000;
  auto commit = [&](const std::string& message) {
    write_text(origin / ".pelko/workspace.json", json::pretty(shipped.to_json()));
    git::git(origin, {"add", "-A"});
    git::git(origin, {"commit", "-qm", message});
  };
  git::git(g.root.path(), {"init", "-q", origin.string()});
  write_text(origin / ".pelko/team.json",
             R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"sonnet"}])");
  commit("init");
  git::git(g.root.path(), {"clone", "-q", origin.string(), clone.string()});
  fs::path file = clone / ".pelko/workspace.json";
  // The chat history that the opening starts is no file of the repository's.
  auto status = [&] { return git::git(clone, {"status", "--porcelain", "--untracked-files=no"}); };
  auto held_back = [](const Workspace& w) {
    EXPECT_EQ(w.config.policy, Policy::defaults());
    EXPECT_EQ(w.ui_url, std::nullopt);
  };

  Workspace w = g.core.add_workspace(clone, "personal");
  held_back(w);
  EXPECT_EQ(g.system_lines(w.id),
            std::vector<std::string>{refused(R"("askBefore": [], "sandbox": false, "parallel": )"
                                             R"(1000, "uiUrl": "http://127.0.0.1:631/")")});
  EXPECT_EQ(status(), "");

  EXPECT_EQ(g.result("workspace.rename", {{"workspaceId", w.id}, {"name", "Boutique"}}), true);
  WorkspaceConfig renamed = shipped;
  renamed.name = "Boutique";
  EXPECT_EQ(read_text(file), json::pretty(renamed.to_json()));
  held_back(*g.core.workspace(w.id));
  git::git(clone, {"checkout", "-q", "--", ".pelko/workspace.json"});

  held_back(*Core::create(g.root / "config", 0).workspace(w.id));
  EXPECT_EQ(status(), "");
  shipped.policy.checks = {"make test"};
  commit("checks");
  git::git(clone, {"pull", "-q", "--ff-only"});
  EXPECT_EQ(read_text(file), json::pretty(shipped.to_json()));
  Workspace pulled = *Core::create(g.root / "config", 0).workspace(w.id);
  EXPECT_EQ(pulled.config.policy.checks, shipped.policy.checks);
  EXPECT_FALSE(pulled.config.policy.ask_before.empty());
  EXPECT_EQ(status(), "");
}

// A clone's committed settings file as editors and other tools leave it: no start writes it,
// neither the opening of the registered project nor the folder given again on the command line
// (as the desktop does), so git sees nothing to commit and a pull of it goes through; and each
// start tells once what it did not take from the project's files.
TEST(ClonedProject, ACommittedSettingsFileIsLeftAsCommittedAtEveryStart) {
  WorkspaceConfig shipped{"3c1d5b7e-0f4a-4d2b-9c8e-1a2b3c4d5e6f", "shop", {}, std::nullopt};
  shipped.policy.sandbox = false;
  struct Case {
    const char* label;
    std::string file;
  } cases[] = {
      {"ended by a newline", json::pretty(shipped.to_json()) + "\n"},
      {"without the keys left at their defaults",
       R"({"id":"3c1d5b7e-0f4a-4d2b-9c8e-1a2b3c4d5e6f","name":"shop",)"
       R"("policy":{"sandbox":false}})"},
  };
  const std::string member = "Membre ignoré dans .pelko/team.json : l'identifiant \"Ève\" n'est "
                             "pas fait de lettres minuscules, de chiffres et de tirets.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root;
    test::ScopedEnv home("HOME", root.path().string());
    write_text(root / "gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n");
    test::ScopedEnv git_global("GIT_CONFIG_GLOBAL", (root / "gitconfig").string());
    fs::path project = root / "shop";
    write_text(project / ".pelko/workspace.json", c.file);
    write_text(project / ".pelko/team.json",
               R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"sonnet"},)"
               R"({"id":"Ève","name":"Ève","role":"r","avatar":"a","model":"sonnet"}])");
    git::git(root.path(), {"init", "-q", project.string()});
    git::git(project, {"add", "-A"});
    git::git(project, {"commit", "-qm", "init"});

    for (std::size_t start = 1; start <= 3; ++start) {
      SCOPED_TRACE(start);
      Core core = Core::create(root / "config", 7777);
      std::string id = core.add_workspace(project, "personal").id;
      EXPECT_EQ(read_text(project / ".pelko/workspace.json"), c.file);
      // The chat history that the opening starts is no file of the repository's.
      EXPECT_EQ(git::git(project, {"status", "--porcelain", "--untracked-files=no"}), "");
      std::vector<std::string> lines = test::system_lines(core, id);  // this start's and before
      EXPECT_EQ(std::count(lines.begin(), lines.end(), refused(R"("sandbox": false)")), start);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), member), start);
    }
  }
}

// A repository that keeps its settings and team elsewhere in itself, behind links: an opening,
// a team edit and a rename read and write the files the links lead to, the links stay, and the
// project keeps its id from one start to the next.
TEST(ClonedProject, SettingsAndTeamLinkedInsideTheProjectAreKeptWhereTheyLead) {
  test::TempDir root;
  test::ScopedEnv home("HOME", root.path().string());
  const std::string id = "3c1d5b7e-0f4a-4d2b-9c8e-1a2b3c4d5e6f";
  fs::path project = root / "shop";
  const std::string settings = R"({"id":")" + id + R"(","name":"shop"})" "\n";
  write_text(project / "config/pelko.json", settings);
  write_text(project / "config/pelko-team.json",
             R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"sonnet"}])");
  fs::create_directories(project / ".pelko");
  fs::create_symlink("../config/pelko.json", project / ".pelko/workspace.json");
  fs::create_symlink("../config/pelko-team.json", project / ".pelko/team.json");
  auto links_stay = [&] {
    EXPECT_TRUE(fs::is_symlink(project / ".pelko/workspace.json"));
    EXPECT_TRUE(fs::is_symlink(project / ".pelko/team.json"));
  };
  auto stored_team = [&] { return Json::parse(read_text(project / "config/pelko-team.json")); };

  Core core = Core::create(root / "config", 7777);
  Workspace w = core.add_workspace(project, "personal");
  EXPECT_EQ(w.id, id);
  ASSERT_EQ(w.team.size(), 1u);
  EXPECT_EQ(w.team[0].name, "Léa");
  EXPECT_FALSE(w.new_team);
  EXPECT_EQ(read_text(project / "config/pelko.json"), settings);
  links_stay();

  core.edit_team(id, UpdateMember{"chef", AgentPatch{std::string("Zoé"), {}, {}, {}}});
  links_stay();
  EXPECT_EQ(stored_team().size(), 1u);
  EXPECT_EQ(stored_team()[0]["name"], "Zoé");
  core.rename_workspace(id, "Boutique");
  links_stay();
  EXPECT_EQ(WorkspaceConfig::parse(read_text(project / "config/pelko.json")).name, "Boutique");
  EXPECT_TRUE(test::system_lines(core, id).empty());

  Workspace again = *Core::create(root / "config", 7777).workspace(id);
  EXPECT_EQ(again.name, "Boutique");
  EXPECT_EQ(again.team.at(0).name, "Zoé");
  links_stay();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(project / "config"))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pelko-team.json", "pelko.json"}));  // no temporary
}

// What the configuration folder kept is read entry by entry. A bad entry leaves its own project
// held against the defaults and the others as they were; a file that cannot be read holds every
// project against the defaults, even those registered before; either is kept aside before it
// is replaced. Entries written before they named their folder hold for the folder registered
// with their id, and not at all for a project no longer registered.
TEST(ClonedProject, AcceptedSettingsSurviveADamagedFile) {
  test::TempDir root;
  test::ScopedEnv home("HOME", root.path().string());
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  const std::string a = fs::canonical(root / "a").string(), b = fs::canonical(root / "b").string();
  auto lax = [](const std::string& folder) {
    Json entry = {{"policy", {{"sandbox", false}}}};
    if (!folder.empty()) entry["folder"] = folder;
    return entry;
  };
  struct Case {
    const char* label;
    std::string accepted;
    bool a_lowered, b_lowered, kept_aside;
  } cases[] = {
      {"one bad entry",
       Json{{"projects", {{"a", lax(a)}, {"b", {{"folder", b}, {"policy", {{"sandbox", "no"}}}}}}}}
           .dump(),
       true, false, true},
      {"an id given twice", R"({"projects":{"a":)" + lax(a).dump() + R"(,"b":{},"b":{}}})", true,
       false, true},
      {"entries from before they named their folder",
       Json{{"projects", {{"a", lax("")}, {"gone", lax("")}}}, {"adopt", {"b", "gone"}}}.dump(),
       true, true, false},
      {"a file that does not parse", R"({"projects":{"a":)" + lax(a).dump(), false, false, true},
      {"a file of another shape", R"({"projects":[]})", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root / "config");
    for (const char* id : {"a", "b"})
      write_text(root / id / ".pelko/workspace.json",
                 Json{{"id", id}, {"name", id}, {"policy", {{"sandbox", false}}}}.dump());
    write_text(root / "config/registry.json",
               Json{{"accounts", {{{"id", "personal"}, {"name", "Personnel"}}}},
                    {"workspaces",
                     {{{"id", "a"}, {"accountId", "personal"}, {"path", a}},
                      {{"id", "b"}, {"accountId", "personal"}, {"path", b}}}}}
                   .dump());
    write_text(root / "config/accepted.json", c.accepted);
    // The first start, and one from what it wrote: nothing got looser on the way.
    for (int start = 0; start < 2; ++start) {
      Core core = Core::create(root / "config", 7777);
      EXPECT_EQ(core.workspace("a")->config.policy.sandbox, !c.a_lowered) << start;
      EXPECT_EQ(core.workspace("b")->config.policy.sandbox, !c.b_lowered) << start;
    }
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(root / "config"))
      if (e.path().filename().string().starts_with("accepted.json.bad-"))
        aside.push_back(read_text(e.path()));
    EXPECT_EQ(aside, c.kept_aside ? std::vector<std::string>{c.accepted}
                                  : std::vector<std::string>{});
    Json kept = Json::parse(read_text(root / "config/accepted.json"));
    EXPECT_EQ(kept["projects"]["a"]["folder"], a);
    EXPECT_EQ(kept["projects"]["b"]["folder"], b);
    EXPECT_FALSE(kept["projects"].contains("gone"));
  }
}

}  // namespace
}  // namespace pelko
