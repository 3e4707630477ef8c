#include "core/sandbox.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/core.hpp"
#include "core/git.hpp"
#include "core/guard.hpp"
#include "core/guard_policy.hpp"
#include "core/persona_settings.hpp"
#include "core/workspace.hpp"
#include "support/git_repo.hpp"
#include "support/stand_ins.hpp"
#include "support/temp.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using sandbox::Mode;
using sandbox::Session;
using test::FakeBwrap;
using test::git_sh;
using test::GitIdentity;
using test::ScopedEnv;
using test::TempDir;
using Args = std::vector<std::string>;
constexpr const char* kInit = test::kInitRepo;

// What the CLI keeps in its profile for every project.
constexpr const char* kSharedFolders[] = {"file-history", "todos", "tasks", "plans", "paste-cache",
                                          "image-cache", "debug", "telemetry", "statsig"};
constexpr const char* kSharedFiles[] = {"history.jsonl", "stats-cache.json"};

constexpr const char* kNotInstalled = "bubblewrap n'est pas installé (paquet « bubblewrap »)";

SandboxSupport unavailable(const std::string& reason) { return {false, reason}; }
const SandboxSupport kAvailable{true, std::nullopt};

class Warnings {
 public:
  Warnings() {
    log::set_sink([this](log::Level level, std::string_view, std::string_view text) {
      std::lock_guard lock(m_);
      if (level == log::Level::Warn) seen_.emplace_back(text);
    });
  }
  ~Warnings() { log::set_sink({}); }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> seen_;
};

TEST(SandboxProbe, RemembersOnlySuccess) {
  FakeBwrap bwrap;
  Warnings warnings;
  sandbox::Probe probe;
  {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(probe.check(), unavailable(kNotInstalled));
  }
  bwrap.probe(1, "\n  no user namespaces \n");
  {
    auto env = bwrap.set_env();
    EXPECT_EQ(probe.check(), unavailable("bubblewrap refusé : no user namespaces"));
    EXPECT_EQ(probe.check(), unavailable("bubblewrap refusé : no user namespaces"));
    EXPECT_EQ(bwrap.calls(), 2);  // a failure is tried again
    EXPECT_EQ(bwrap.argv(1), FakeBwrap::probe_argv());
  }
  bwrap.probe(0);
  {
    auto env = bwrap.set_env();
    EXPECT_EQ(probe.check(), kAvailable);
    EXPECT_EQ(probe.check(), kAvailable);
    EXPECT_EQ(bwrap.calls(), 3);  // a success is kept
  }
  EXPECT_EQ(warnings.seen(), (std::vector<std::string>{
                                 std::string("sandbox unavailable: ") + kNotInstalled,
                                 "sandbox unavailable: bubblewrap refusé : no user namespaces",
                                 "sandbox unavailable: bubblewrap refusé : no user namespaces"}));
  EXPECT_EQ(kAvailable.to_json().dump(), R"({"available":true})");
  EXPECT_EQ(unavailable("x").to_json().dump(), R"({"available":false,"reason":"x"})");
}

// `flag p p` for each path.
Args binds(const char* flag, const std::vector<fs::path>& paths) {
  Args a;
  for (const auto& p : paths) a.insert(a.end(), {flag, p.string(), p.string()});
  return a;
}

Args joined(std::initializer_list<Args> parts) {
  Args a;
  for (const auto& part : parts) a.insert(a.end(), part.begin(), part.end());
  return a;
}

// As the real CLI named its folders (2.1.328): per UTF-16 unit, long paths cut and hashed.
TEST(SandboxConversations, FolderNamedAsTheCliNamesIt) {
  std::string x(120, 'x'), y(120, 'y');
  struct Case {
    std::string workdir, name;
  } cases[] = {
      {"/tmp/sbx/proj", "-tmp-sbx-proj"},
      {"/tmp/sbx/proj \u00e9_\u00fc-\U0001F642.d", "-tmp-sbx-proj--------d"},
      {"/tmp/sbx/" + x + "/" + y, ("-tmp-sbx-" + x + "-" + y).substr(0, 200) + "-1e9a76"},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox::conversation_folder_name(c.workdir), c.name) << c.workdir;
}

// A home with tool folders, the CLI as a link into it, a guard executable and a project
// with two members' policies.
class SandboxArgs : public ::testing::Test {
 protected:
  SandboxArgs()
      : home_(t_ / "home"),
        project_(t_ / "project"),
        env_home_("HOME", home_.string()),
        env_claude_("PELKO_CLAUDE_BIN", (home_ / ".local/bin/claude").string()),
        env_guard_("PELKO_GUARD_BIN", (t_ / "pelko").string()) {
    for (const char* d : {".claude", ".local/share/claude/versions", ".cargo", "ro"})
      fs::create_directories(home_ / d);
    test::write_text(home_ / ".local/share/claude/versions/1.0", "");
    fs::create_directories(home_ / ".local/bin");
    fs::create_symlink(home_ / ".local/share/claude/versions/1.0", home_ / ".local/bin/claude");
    test::write_text(t_ / "pelko", "");
    fs::create_directories(t_ / "rw");
    test::write_text(t_ / "state/registry.json", "{}");
    fs::create_directories(project_ / "secret");
    test::write_text(project_ / "key.pem", "k");
    test::write_text(t_ / "outside.txt", "o");
    for (const char* member : {"chef", "dev", "ui"})
      test::write_text(guard_policy_file(project_, member), member);
    workspace_.path = project_;
    Policy& p = workspace_.config.policy;
    p.forbidden = {"secret", " key.pem ", "", " ", ".", "..", "/", "nothing",
                   (t_ / "outside.txt").string()};
    p.extra_read = {"  ~/ro ", "  "};
    p.extra_write = {(t_ / "rw").string()};
    workspace_.policy = p;
  }

  Args args_for(const Session& session, const std::optional<fs::path>& profile = std::nullopt) {
    return *sandbox::args(workspace_, workspace_.path, profile, session, places_, probe_);
  }

  // `script` run by "sh" in the real bubblewrap, in the workspace folder.
  process::RunResult confined(const Session& session, const std::string& script,
                              const std::optional<fs::path>& profile = std::nullopt) {
    process::Command cmd;
    cmd.program = "bwrap";
    cmd.args = args_for(session, profile);
    cmd.args.insert(cmd.args.end(), {"--", "sh", "-c", script});
    return process::run(cmd, std::chrono::seconds(30));
  }

  // Everything before the project's own mounts.
  Args common() const {
    Args a{"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--ro-bind",
           "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
    for (const char* m : {"/home", "/root", "/media", "/mnt", "/run"})
      if (fs::exists(m)) a.insert(a.end(), {"--tmpfs", m});
    // What this machine's /etc leads to in /run (links_into has its own test).
    a.insert(a.end(), {"--symlink", "/dev/shm", "/run/shm"});
    sandbox::LinksInto through = sandbox::links_into("/etc", "/run");
    for (const auto& [link, target] : through.links)
      a.insert(a.end(), {"--symlink", target.string(), link.string()});
    a = joined({a, binds("--ro-bind", through.files)});
    auto bind = [&a](const char* flag, const fs::path& p) {
      a.insert(a.end(), {flag, p.string(), p.string()});
    };
    bind("--bind", home_ / ".claude");
    bind("--ro-bind", home_ / ".local/share/claude");
    bind("--ro-bind", home_ / ".local/bin");
    bind("--bind", home_ / ".cargo");
    bind("--ro-bind", t_ / "pelko");
    bind("--ro-bind", home_ / ".local/share/claude/versions/1.0");  // the link itself is not
    bind("--ro-bind", home_ / "ro");
    bind("--bind", t_ / "rw");
    return a;
  }

  // The forbidden paths, the guard folder, for a check the profile's data of every project,
  // the CLI profile's private folders, then the state folder.
  Args masks(bool check) const {
    Args a{"--tmpfs", (project_ / "secret").string(), "--ro-bind", "/dev/null",
           (project_ / "key.pem").string(), "--ro-bind", "/dev/null",
           (t_ / "outside.txt").string(), "--tmpfs", (project_ / ".pelko/guard").string()};
    if (check) {
      for (const char* f : kSharedFolders) a.insert(a.end(), {"--tmpfs", (home_ / ".claude" / f).string()});
      for (const char* f : kSharedFiles)
        a.insert(a.end(), {"--ro-bind", "/dev/null", (home_ / ".claude" / f).string()});
    }
    for (const char* f : {"shell-snapshots", "session-env", "sessions", "backups", "ide", "projects"})
      a.insert(a.end(), {"--tmpfs", (home_ / ".claude" / f).string()});
    a.insert(a.end(), {"--tmpfs", (t_ / "state").string()});
    return a;
  }
  // A session's own copies of the profile's data of every project.
  Args own_copies() const {
    Args a;
    fs::path own = sandbox::own_profile_data(t_ / "state", project_);
    auto bind = [&](const char* f) {
      a.insert(a.end(), {"--bind", (own / f).string(), (home_ / ".claude" / f).string()});
    };
    for (const char* f : kSharedFolders) bind(f);
    for (const char* f : kSharedFiles) bind(f);
    return a;
  }

  // What the CLI loads from its profile, and the programs and configuration of the cargo
  // folder, which is read-only as a whole since its "config" is missing (an empty one would
  // make cargo warn); all made empty first.
  Args profile_fence() const {
    std::vector<fs::path> ro;
    for (const char* f : {"settings.json", "settings.local.json", "CLAUDE.md", ".config.json",
                          "remote-settings.json", "remote-settings-consent.json", "policy-limits.json",
                          "scheduled_tasks.json", "launch.json", "daemon.json", "loop.md", "agents",
                          "commands", "skills", "hooks", "plugins", "output-styles", "local", "rules",
                          "workflows", "routines", "jobs", "daemon", "cowork_plugins", "state", "dev-mods"})
      ro.push_back(home_ / ".claude" / f);
    ro.push_back(home_ / ".cargo/bin");
    ro.push_back(home_ / ".cargo");
    return binds("--ro-bind", ro);
  }
  // The read-only cargo folder's caches.
  Args caches() const { return binds("--bind", {home_ / ".cargo/registry", home_ / ".cargo/git"}); }
  // The member's own conversations in the CLI profile.
  Args own_conversations() const {
    return binds("--bind", {home_ / ".claude/projects" / sandbox::conversation_folder_name(project_)});
  }

  // Whether the real bubblewrap works here, found on the system's PATH for the rest of the test.
  bool real_bubblewrap() {
    system_path_.emplace("PATH", "/usr/bin:/bin");
    return fs::exists("/usr/bin/bwrap") && probe_.check().available;
  }

  TempDir t_;
  fs::path home_, project_;
  PelkoPlaces places_{t_ / "state", {}};
  ScopedEnv env_home_, env_claude_, env_guard_;
  Workspace workspace_;
  FakeBwrap bwrap_;
  sandbox::Probe probe_;
  std::optional<ScopedEnv> system_path_;
};

TEST_F(SandboxArgs, ProjectMountsPerMode) {
  auto env = bwrap_.set_env();
  std::string p = project_.string(), dot = p + "/.pelko", ui = dot + "/ui", claude = p + "/.claude";
  auto policy = [&](const char* member) {
    std::string f = guard_policy_file(project_, member).string();
    return Args{"--ro-bind", f, f};
  };
  struct Case {
    Mode mode;
    const char* member;  // null: a project check
    Args project, writable, own_policy;
  } cases[] = {
      {Mode::Page, "ui", {"--ro-bind", p, p}, {"--bind", ui, ui}, policy("ui")},
      {Mode::Normal, "chef", {"--bind", p, p, "--ro-bind", dot, dot, "--ro-bind", claude, claude}, {},
       policy("chef")},
      {Mode::Normal, "ui", {"--bind", p, p, "--ro-bind", dot, dot, "--ro-bind", claude, claude},
       {"--bind", ui, ui}, policy("ui")},
      {Mode::ReadOnly, "ui", {"--ro-bind", p, p}, {}, policy("ui")},
      {Mode::Normal, nullptr, {"--bind", p, p, "--ro-bind", dot, dot, "--ro-bind", claude, claude}, {},
       {}},
  };
  ASSERT_FALSE(fs::exists(ui));  // made for the sessions that may write there
  for (const auto& c : cases) {
    Args want = joined({common(), c.project, profile_fence(), c.writable, caches(), masks(!c.member),
                        c.own_policy, c.member ? joined({own_conversations(), own_copies()}) : Args{},
                        {"--chdir", p}});
    Session session{c.mode, c.member ? std::optional<std::string>(c.member) : std::nullopt};
    EXPECT_EQ(args_for(session), want) << static_cast<int>(c.mode) << " "
                                       << (c.member ? c.member : "checks");
  }
  EXPECT_EQ(bwrap_.calls(), 1);
  // Made by a session that may write the project, so that no agent can make it its own way.
  EXPECT_TRUE(fs::is_empty(project_ / ".claude"));
}

TEST_F(SandboxArgs, OffMeansNoSandboxAndUnusableMeansError) {
  workspace_.config.policy.sandbox = false;
  EXPECT_FALSE(sandbox::args(workspace_, project_, std::nullopt, {}, places_, probe_).has_value());
  EXPECT_EQ(bwrap_.calls(), 0);

  workspace_.config.policy.sandbox = true;
  ScopedEnv path("PATH", "/nonexistent");
  try {
    sandbox::args(workspace_, project_, std::nullopt, {}, places_, probe_);
    ADD_FAILURE() << "a sandbox without bubblewrap";
  } catch (const Error& e) {
    EXPECT_EQ(display(e), std::string("bac à sable indisponible (") + kNotInstalled +
                              "). Aucun agent ne démarre sans bac à sable ; pour l'accepter, "
                              "désactivez-le dans Sécurité.");
  }
}

TEST_F(SandboxArgs, ProfileFolderReplacesTheHomeProfile) {
  auto env = bwrap_.set_env();
  fs::create_directories(t_ / "profile");
  test::write_text(home_ / ".claude.json", "{}");
  Args a = *sandbox::args(workspace_, project_, t_ / "profile", {}, places_, probe_);
  std::string profile = (t_ / "profile").string();
  auto has = [&a](const std::string& p) { return std::find(a.begin(), a.end(), p) != a.end(); };
  EXPECT_TRUE(has(profile));
  EXPECT_FALSE(has((home_ / ".claude").string()));
  EXPECT_FALSE(has((home_ / ".claude.json").string()));
}

// A git folder's hooks and configuration, read-only.
Args git_fence(const fs::path& git) { return binds("--ro-bind", {git / "hooks", git / "config"}); }

// A repository laid out as git lays it out, with a linked worktree and a submodule "lib/x"
// that has one of its own: hooks, configuration and the files that lead git to them are
// read-only where they are, the folders on the way to them pinned, and the rest writable.
// Nothing that git reads differently from none is made where it is missing.
TEST_F(SandboxArgs, GitFoldersAndAgentDefinitionsAreReadOnly) {
  auto env = bwrap_.set_env();
  fs::path git = project_ / ".git", x = git / "modules/lib/x", y = x / "modules/y";
  fs::path odd = git / "modules/\xff";  // a name that is not UTF-8
  for (const fs::path& d : {git / "hooks", git / "objects", git / "worktrees/side", x, y / "hooks", odd})
    fs::create_directories(d);
  for (const fs::path& d : {git, x, y, odd}) {
    test::write_text(d / "HEAD", "ref: refs/heads/main\n");
    test::write_text(d / "config", "");
  }
  test::write_text(git / "worktrees/side/commondir", "../..\n");
  // The user's, as `git config --worktree` writes it.
  test::write_text(y / "config.worktree", "[core]\n\tsparseCheckout = true\n");
  fs::create_directories(project_ / ".claude/agents");

  Args want = joined({common(), {"--bind", project_.string(), project_.string()},
                      binds("--bind", {git, git / "worktrees", git / "worktrees/side", git / "modules",
                                       git / "modules/lib", x, x / "modules", y, odd}),
                      binds("--ro-bind", {project_ / ".pelko"}), git_fence(git),
                      binds("--ro-bind", {git / "worktrees/side/commondir"}), git_fence(x),
                      git_fence(y), binds("--ro-bind", {y / "config.worktree"}), git_fence(odd),
                      binds("--ro-bind", {project_ / ".claude"}), profile_fence(), caches(), masks(false),
                      binds("--ro-bind", {guard_policy_file(project_, "dev")}), own_conversations(),
                      own_copies(),
                      {"--chdir", project_.string()}});
  EXPECT_EQ(args_for({Mode::Normal, "dev"}), want);
  EXPECT_TRUE(fs::is_directory(x / "hooks"));  // a missing hooks folder is made empty first
  for (const fs::path& d : {git, x, y, odd}) EXPECT_FALSE(fs::exists(d / "commondir")) << d;
  for (const fs::path& d : {git, x, odd, git / "worktrees/side"})
    EXPECT_FALSE(fs::exists(d / "config.worktree")) << d;
  EXPECT_EQ(test::read_text(git / "worktrees/side/commondir"), "../..\n");
  // The guard gets the paths a tool call can name, and the session still starts.
  GuardPolicy policy = persona::guard_policy({}, project_, "dev", project_, false, std::nullopt);
  EXPECT_NO_THROW(write_guard_policy(t_ / "policy.json", policy));
  EXPECT_EQ(guard::check_path(policy, y / "config", true),
            GuardVerdict::deny(fmt::format("Blocked by Pelko: {} is read-only for you.", (y / "config").string())));
}

// A review of a project that lies inside a writable extra folder: nothing of the project is
// bound back writable to keep its git folders fenced.
TEST_F(SandboxArgs, AReadOnlyProjectInsideAWritableFolderGetsNoWritableBind) {
  auto env = bwrap_.set_env();
  fs::path inside = t_ / "rw/proj";
  fs::create_directories(inside / ".git/hooks");
  workspace_.path = inside;
  Args args = args_for({Mode::ReadOnly, std::nullopt});
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--bind") {
      EXPECT_FALSE(guard::is_under(args[i + 1], inside)) << args[i + 1];
    }
  }
}

// A project that is a linked worktree, its repository in an extra writable folder: the
// ".git" file, the worktree's git folder and the common one are read-only in both ways.
TEST_F(SandboxArgs, AWorktreesGitFoldersAreReadOnly) {
  auto env = bwrap_.set_env();
  fs::path main = t_ / "rw/main", shared = main / ".git", own = shared / "worktrees/project";
  fs::create_directories(shared / "hooks");
  fs::create_directories(own);
  test::write_text(shared / "config", "");
  test::write_text(own / "commondir", "../..\n");
  test::write_text(project_ / ".git", "gitdir: " + own.string() + "\n");

  Args pins = binds("--bind", {main, shared, shared / "worktrees", own});
  Args own_fence = binds("--ro-bind", {own / "commondir"});
  Args normal = joined({common(), {"--bind", project_.string(), project_.string()}, pins,
                        binds("--ro-bind", {project_ / ".pelko", project_ / ".git"}), own_fence,
                        git_fence(shared), binds("--ro-bind", {project_ / ".claude"}), profile_fence(),
                        caches(), masks(true), {"--chdir", project_.string()}});
  EXPECT_EQ(args_for({Mode::Normal, std::nullopt}), normal);
  // A read-only project gets no writable pin; the writable extra folder keeps its fence.
  Args review = joined({common(), {"--ro-bind", project_.string(), project_.string()}, pins,
                        own_fence, git_fence(shared), profile_fence(), caches(), masks(true),
                        {"--chdir", project_.string()}});
  EXPECT_EQ(args_for({Mode::ReadOnly, std::nullopt}), review);

  persona::GuardRules rules{{}, {}, "allow", {}, {t_ / "rw"}};
  GuardPolicy policy = persona::guard_policy(rules, project_, "dev", project_, false, std::nullopt);
  for (const fs::path& p : {project_ / ".git", own / "commondir", shared / "hooks/post-checkout",
                            shared / "config", project_ / ".claude/settings.json"})
    EXPECT_EQ(guard::check_path(policy, p, true),
              GuardVerdict::deny(fmt::format("Blocked by Pelko: {} is read-only for you.", p.string())))
        << p;
  EXPECT_EQ(guard::check_path(policy, shared / "refs/heads/topic", true), GuardVerdict::allow());
  EXPECT_EQ(guard::check_path(policy, shared / "config", false), GuardVerdict::allow());
}

// The real bubblewrap, where this machine lets it run: what a confined shell can reach.
TEST_F(SandboxArgs, RealBubblewrapConfinesTheProject) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  std::string script =
      "cat .pelko/guard/chef.json; echo;"
      "cat .pelko/guard/dev.json && echo READ-OTHER;"
      "echo x > .pelko/guard/chef.json && echo REWROTE-OWN;"
      "echo x > .pelko/new && echo WROTE-PELKO;"
      "mkdir -p .pelko/ui && echo x > .pelko/ui/page && echo WROTE-UI;"
      "echo x > src && echo WROTE-PROJECT;"
      "cat secret/data && echo SAW-SECRET";
  test::write_text(project_ / "secret/data", "s");
  struct Case {
    Mode mode;
    std::string out;
  } cases[] = {
      {Mode::Normal, "chef\nWROTE-PROJECT\n"},
      {Mode::Page, "chef\nWROTE-UI\n"},
      {Mode::ReadOnly, "chef\n"},
  };
  for (const auto& c : cases) {
    auto run = confined({c.mode, "chef"}, script);
    EXPECT_EQ(run.stdout_bytes, c.out) << run.stderr_bytes;
    fs::remove(project_ / "src");
    fs::remove_all(project_ / ".pelko/ui");
  }
  EXPECT_EQ(test::read_text(guard_policy_file(project_, "chef")), "chef");
  EXPECT_FALSE(fs::exists(project_ / ".pelko/new"));
}

// Each command in a shell of its own: "wrote" or why the system refused it.
std::string attempts(const std::vector<std::string>& commands) {
  std::string script =
      "try() { if sh -c \"$1\" 2>/tmp/err; then echo \"wrote: $1\"; else echo \"refused: $1: "
      "$(grep -o 'Read-only file system\\|Device or resource busy' /tmp/err | head -n1)\"; fi; };";
  for (const auto& c : commands) script += " try '" + c + "';";
  return script;
}

// With the real bubblewrap and git: an agent's shell cannot plant hooks or configuration,
// in the project's repository, its submodule, or a linked worktree's repository, nor agent
// definitions; it can still branch, stage and stash, and Pelko's own git still commits.
TEST_F(SandboxArgs, RealBubblewrapFencesGitButKeepsItWorking) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  test::GitIdentity git_identity;
  fs::create_directories(t_ / "lib");
  git_sh(t_ / "lib", kInit);
  git_sh(project_, std::string(kInit) + " && git -c protocol.file.allow=always submodule -q add " +
                       (t_ / "lib").string() + " lib && git commit -qm lib");
  std::string works = "git branch topic && echo b > f && git add f && git stash -q && echo GIT-WORKS";
  std::vector<std::string> writes = {
      "echo x > .git/hooks/post-checkout", "echo x >> .git/config", "mv .git .git-old",
      "echo x > .git/modules/lib/hooks/post-checkout", "echo x >> .git/modules/lib/config",
      "mkdir .claude/agents", "echo {} > .claude/settings.json"};
  auto run = confined({Mode::Normal, "dev"}, attempts(writes) + works);
  std::string want;
  for (const auto& w : writes)
    want += "refused: " + w + (w.starts_with("mv") ? ": Device or resource busy\n" : ": Read-only file system\n");
  EXPECT_EQ(run.stdout_bytes, want + "GIT-WORKS\n") << run.stderr_bytes;
  EXPECT_EQ(git_sh(project_, "git branch --list topic; git stash list | wc -l; ls .git/hooks | grep -v sample || true"),
            "  topic\n1\n");

  test::write_text(project_ / "g", "g");
  EXPECT_TRUE(git::commit_files(project_, {"g"}, "feat: g (T-1)"));

  // The project as a linked worktree of a repository in the extra writable folder.
  fs::path main = t_ / "rw/main", wt = t_ / "wt";
  fs::create_directories(main);
  git_sh(main, std::string(kInit) + " && git worktree add -q " + wt.string());
  workspace_.path = wt;
  fs::path shared = main / ".git", own = shared / "worktrees/wt";
  writes = {"echo gitdir: /tmp > .git", "echo . > " + (own / "commondir").string(),
            "echo x > " + (shared / "hooks/post-checkout").string(),
            "echo x >> " + (shared / "config").string(), "mv " + shared.string() + " " + (main / "old").string()};
  run = confined({Mode::Normal, "dev"}, attempts(writes) + works);
  want.clear();
  for (const auto& w : writes)
    want += "refused: " + w + (w.starts_with("mv") ? ": Device or resource busy\n" : ": Read-only file system\n");
  EXPECT_EQ(run.stdout_bytes, want + "GIT-WORKS\n") << run.stderr_bytes;
}

// Each write in `writes`, refused as `attempts` reports it (a rename "busy", the rest
// "read-only"), then the lines of `then`.
std::string all_refused(const std::vector<std::string>& writes, const std::string& then = "") {
  std::string want;
  for (const auto& w : writes)
    want += "refused: " + w + (w.starts_with("mv") ? ": Device or resource busy\n" : ": Read-only file system\n");
  return want + then;
}

// With the real bubblewrap: an agent's shell can change nothing that the user's CLI or
// tools, or later sessions, load at their start, in the home's profile or in an account's
// profile folder, and sees no other project's conversations; its own conversations, the
// CLI's login, the tools' caches and the project stay writable.
TEST_F(SandboxArgs, RealBubblewrapFencesTheProfileAndTheToolFolders) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  for (const char* d : {".m2", ".gradle", "go", ".bun/install/global", ".local/share/pnpm", ".npm"})
    fs::create_directories(home_ / d);
  test::write_text(home_ / ".claude.json", R"({"mcpServers":{}})");
  test::write_text(home_ / ".cargo/config.toml", "");
  test::write_text(home_ / ".gradle/gradle.properties", "");
  for (const fs::path& p : {home_ / ".claude", t_ / "profile"})
    test::write_text(p / "projects/-elsewhere/talk.jsonl", "{}\n");
  std::string own = "projects/" + sandbox::conversation_folder_name(project_);

  std::vector<std::string> tools = {
      "echo x > ~/.cargo/config.toml", "echo x > ~/.cargo/env", "echo x > ~/.cargo/bin/git",
      "echo x > ~/go/bin/git", "echo x > ~/.bun/bin/git", "echo x > ~/.bun/install/global/x",
      "echo x > ~/.local/share/pnpm/git", "echo x > ~/.gradle/init.d/x.gradle",
      "echo x > ~/.gradle/init.gradle", "echo x > ~/.gradle/gradle.properties",
      "echo x > ~/.m2/settings.xml", "echo x > ~/.m2/toolchains.xml", "mv ~/.cargo ~/.c"};
  std::string keeps =
      "test -e P/projects/-elsewhere || echo NO-OTHER-TALKS;"
      "echo x > P/" + own + "/t.jsonl && echo x > P/.credentials.json && mkdir -p P/todos &&"
      " echo x > ~/.cargo/registry/r && echo x > ~/.m2/repository/r && echo x > ~/.gradle/caches/r &&"
      " echo x > ~/.local/share/pnpm/store/r && echo x > ~/go/pkg && echo x > ~/.npm/r &&"
      " echo x > src && echo STILL-WRITES\n";
  struct Case {
    std::optional<fs::path> profile;
    fs::path config;  // the CLI's configuration file
  } cases[] = {{std::nullopt, home_ / ".claude.json"}, {t_ / "profile", t_ / "profile/.claude.json"}};
  for (const auto& c : cases) {
    fs::path p = c.profile.value_or(home_ / ".claude");
    std::vector<std::string> profile;
    for (const char* f : {"settings.json", "settings.local.json", "CLAUDE.md", ".config.json",
                          "remote-settings.json", "agents/x.md", "commands/x.md", "skills/x",
                          "hooks/x", "plugins/x", "output-styles/x", "local/claude", "rules/x.md"})
      profile.push_back("echo x > " + (p / f).string());
    profile.push_back("echo x > " + c.config.string());
    profile.push_back("mv " + (p / "settings.json").string() + " " + (p / "s").string());
    std::vector<std::string> writes = profile;
    writes.insert(writes.end(), tools.begin(), tools.end());
    // "P" stands for the profile in `keeps` alone: the paths above may hold "P/" themselves.
    std::string kept = keeps;
    for (std::size_t at = 0; (at = kept.find("P/", at)) != std::string::npos; at += p.native().size())
      kept.replace(at, 1, p.native());
    std::string script = attempts(writes) + kept;
    auto run = confined({Mode::Normal, "dev"}, script, c.profile);
    EXPECT_EQ(run.stdout_bytes, all_refused(writes, "NO-OTHER-TALKS\nSTILL-WRITES\n")) << run.stderr_bytes;
    EXPECT_EQ(test::read_text(p / own / "t.jsonl"), "x\n");  // on the host: it is resumed later
    EXPECT_EQ(test::read_text(p / "settings.json"), "");
    EXPECT_EQ(test::read_text(p / "projects/-elsewhere/talk.jsonl"), "{}\n");
  }
  // Made for the account's profile folder as the CLI reads no file; the home's kept as it was.
  EXPECT_EQ(test::read_text(t_ / "profile/.claude.json"), "{}");
  EXPECT_EQ(test::read_text(home_ / ".claude.json"), R"({"mcpServers":{}})");
  // Nothing a tool reads differently from a missing file: only folders were made.
  for (const char* f : {".m2/settings.xml", ".cargo/env", ".gradle/init.gradle"})
    EXPECT_FALSE(fs::exists(home_ / f)) << f;
}

// With the real bubblewrap and git, a repository whose commondir already names its own
// folder, whose submodule has a worktree configuration of the user's, with a submodule checked
// out and one that is not: nothing an agent writes there can lead the user's git to a
// configuration, hooks or a git folder of the agent's, and git works on. (What an agent makes
// where nothing was is git_watch's.)
TEST_F(SandboxArgs, RealBubblewrapLeavesGitNoWayToAConfigurationOfTheAgents) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  test::GitIdentity git_identity;
  fs::create_directories(t_ / "lib");
  git_sh(t_ / "lib", kInit);
  std::string add = " && git -c protocol.file.allow=always submodule -q add " + (t_ / "lib").string();
  git_sh(project_, kInit + add + " lib" + add + " dep && git commit -qm subs && git submodule -q deinit -f dep");
  test::write_text(project_ / ".git/commondir", ".\n");
  git_sh(project_ / "lib", "git config extensions.worktreeConfig true && git config --worktree a.b c");

  std::vector<std::string> writes = {
      "echo x > .git/hooks/post-checkout", "echo x >> .git/config", "echo /tmp > .git/commondir",
      "echo gitdir: /tmp > lib/.git", "echo x >> .git/modules/lib/config.worktree",
      "echo gitdir: /tmp > dep/.git", "mv lib lib-old", "mv dep dep-old"};
  auto run = confined({Mode::Normal, "dev"},
                      attempts(writes) + "git status --short -uno && git -C lib log --oneline && echo GIT-WORKS");
  EXPECT_EQ(run.stdout_bytes, all_refused(writes, git_sh(t_ / "lib", "git log --oneline") + "GIT-WORKS\n"))
      << run.stderr_bytes;
  EXPECT_EQ(test::read_text(project_ / ".git/modules/lib/config.worktree"), "[a]\n\tb = c\n");
  EXPECT_FALSE(fs::exists(project_ / ".git/modules/lib/commondir"));
  // Outside, git still reads the repository as it is: clean, "dep" not checked out, "lib" is.
  EXPECT_EQ(git_sh(project_, "git status --short -uno; git submodule status | cut -c1"), "-\n \n");
}

// With the real bubblewrap: once an agent's shell has run on a plain repository, a sparse one
// and one with a submodule, the user's other tools read each as git does: libgit2 opens,
// discovers and commits in it and in its submodule, cargo makes no repository of its own
// inside, and the shell's usual test calls the checkout a main one.
TEST_F(SandboxArgs, RealBubblewrapLeavesRepositoriesThatOtherToolsReadAsGitDoes) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  GitIdentity git_identity;
  fs::create_directories(t_ / "lib");
  git_sh(t_ / "lib", kInit);
  std::optional<fs::path> cargo = test::user_cargo();
  struct Case {
    const char* name;
    std::string setup;
    std::vector<fs::path> checkouts;  // relative, the repository's own first
  } cases[] = {
      {"plain", kInit, {"."}},
      {"sparse",
       std::string(kInit) + " && mkdir a b && echo 1 > a/x && echo 2 > b/y && git add a b && "
                            "git commit -qm ab && git sparse-checkout set a",
       {"."}},
      {"submodule",
       std::string(kInit) + " && git -c protocol.file.allow=always submodule -q add " +
           (t_ / "lib").string() + " lib && git commit -qm lib",
       {".", "lib"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspace_.path = t_ / "repos" / c.name;
    fs::create_directories(workspace_.path);
    git_sh(workspace_.path, c.setup);
    auto run = confined({Mode::Normal, "dev"}, "git status --short > /dev/null && echo RAN");
    ASSERT_EQ(run.stdout_bytes, "RAN\n") << run.stderr_bytes;
    EXPECT_EQ(test::checkout_kind(workspace_.path), "main\n");
    for (const auto& rel : c.checkouts) {
      fs::path at = workspace_.path / rel;
      EXPECT_EQ(test::libgit2_reads(at), "opened\ndiscovered\ncommitted\n") << rel;
      if (!cargo) continue;  // where cargo is missing, libgit2 stands for it
      process::Command cmd{.program = cargo->string(), .args = {"new", "-q", "x"}, .working_dir = at};
      cmd.set_env("HOME", (t_ / "cargo-home").string());
      auto made = process::run(cmd, std::chrono::seconds(60));
      EXPECT_TRUE(fs::exists(at / "x/Cargo.toml")) << made.stderr_bytes;
      EXPECT_FALSE(fs::exists(fs::symlink_status(at / "x/.git"))) << rel;
    }
  }
}

// A cloned project whose settings make the home folder writable, added as the window adds a
// folder: under the real bubblewrap its agents still cannot write there.
TEST_F(SandboxArgs, RealBubblewrapKeepsAClonedProjectOutOfTheHome) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  test::write_text(t_ / "clone/.pelko/workspace.json",
                   R"({"name":"clone","policy":{"extraWrite":["~"]}})");
  Core core = Core::create(t_ / "config", 7777);
  Workspace added = core.add_workspace(t_ / "clone", "personal");
  process::Command cmd;
  cmd.program = "bwrap";
  cmd.args = *sandbox::args(added, added.path, std::nullopt, {Mode::Normal, "chef"}, places_, probe_);
  // Inside, the home is a memory file system: only the host's files tell where a write went.
  cmd.args.insert(cmd.args.end(),
                  {"--", "sh", "-c", "echo x > \"$HOME/written\"; echo x > here"});
  auto run = process::run(cmd, std::chrono::seconds(30));
  EXPECT_TRUE(fs::exists(added.path / "here")) << run.stderr_bytes;
  EXPECT_FALSE(fs::exists(home_ / "written"));
}

// A machine's /etc as resolvers find it: links into /run, through a link to a folder and a
// relative one, to a file; links elsewhere, to a socket's folder, and in a loop add nothing.
TEST(SandboxLinks, LinksIntoRunAreFollowedAsTheKernelFollowsThem) {
  TempDir t;
  fs::path etc = t / "etc", run = t / "run";
  for (const fs::path& d : {etc, run / "real", run / "daemon"}) fs::create_directories(d);
  test::write_text(run / "real/stub-resolv.conf", "nameserver 127.0.0.53\n");
  test::write_text(run / "daemon/daemon.sock", "");
  fs::create_symlink("real", run / "resolve");
  fs::create_symlink(run / "resolve/stub-resolv.conf", run / "resolv.conf");
  fs::create_symlink("../run/resolv.conf", etc / "resolv.conf");
  fs::create_symlink(run / "daemon", etc / "daemon");
  fs::create_symlink("/proc/self/mounts", etc / "mtab");
  fs::create_symlink("loop", etc / "loop");
  test::write_text(etc / "hostname", "h\n");

  sandbox::LinksInto want{{{run / "resolv.conf", run / "resolve/stub-resolv.conf"},
                           {run / "resolve", "real"}},
                          {run / "real/stub-resolv.conf"}};
  EXPECT_EQ(sandbox::links_into(etc, run), want);
}

// With the real bubblewrap: Pelko's state folder and the other registered projects are
// hidden, in a folder the sandbox shows (the writable extra one) or nested in the project,
// and Pelko's cache is read-only; a registered folder holding the project hides all of
// itself but the project.
TEST_F(SandboxArgs, RealBubblewrapHidesPelkosPlacesAndTheOtherProjects) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  fs::path gamma = t_ / "rw/gamma", nested = project_ / "sub/nested", state = t_ / "rw/state";
  test::write_text(state / "registry.json", "{}");
  test::write_text(state / "key.der", "k");
  test::write_text(gamma / ".pelko/guard/chef.json", "token");
  test::write_text(nested / "n.txt", "n");
  test::write_text(project_ / "sub/own.txt", "own\n");
  test::write_text(home_ / ".cache/pelko/llama/lib/libggml.so", "");
  test::write_text(home_ / ".cache/app.pelko.desktop/tray/icon.png", "");
  places_ = {state, {gamma, nested}};

  std::vector<std::string> writes = {"echo x > ~/.cache/pelko/llama/lib/libggml.so",
                                     "echo x > ~/.cache/pelko/llama/lib/libc.so.6",
                                     "echo x > ~/.cache/app.pelko.desktop/tray/icon.png",
                                     "mv ~/.cache/pelko ~/.cache/p"};
  std::string reads = fmt::format(
      "cat {0}/registry.json {0}/key.der || echo NO-STATE; cat {1}/.pelko/guard/chef.json || echo NO-GAMMA;"
      "cat {2}/n.txt || echo NO-NESTED; cat sub/own.txt; echo x > ~/.cache/mine && echo CACHE-WRITES",
      state.string(), gamma.string(), nested.string());
  auto run = confined({Mode::Normal, "dev"}, attempts(writes) + reads);
  EXPECT_EQ(run.stdout_bytes, all_refused(writes, "NO-STATE\nNO-GAMMA\nNO-NESTED\nown\nCACHE-WRITES\n"))
      << run.stderr_bytes;
  EXPECT_EQ(test::read_text(nested / "n.txt"), "n");

  // The project inside another registered folder.
  fs::path outer = t_ / "rw/outer";
  test::write_text(outer / "secret.txt", "s");
  fs::create_directories(outer / "inner");
  workspace_.path = outer / "inner";
  places_.other_projects = {outer};
  process::Command cmd{.program = "bwrap", .args = args_for({Mode::Normal, "dev"})};
  cmd.args.insert(cmd.args.end(), {"--", "sh", "-c", "cat ../secret.txt || echo NO-OUTER; echo x > here && cat here"});
  cmd.working_dir = outer / "inner";
  auto inner = process::run(cmd, std::chrono::seconds(30));
  EXPECT_EQ(inner.stdout_bytes, "NO-OUTER\nx\n") << inner.stderr_bytes;
}

// With the real bubblewrap: the CLI's data of every project in its profile (task lists, the
// prompt history, edit backups) holds the project's own entries alone, kept in the state
// folder from one session to the next; a check sees none and writes none.
TEST_F(SandboxArgs, RealBubblewrapGivesEachProjectItsOwnProfileData) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  fs::path profile = home_ / ".claude";
  test::write_text(profile / "todos/elsewhere.json", "[]");
  test::write_text(profile / "history.jsonl", "{\"project\":\"/elsewhere\"}\n");
  test::write_text(profile / "file-history/s1/backup", "b");
  const std::string shows = "ls -A ~/.claude/todos; ls -A ~/.claude/file-history; cat ~/.claude/history.jsonl;";

  auto first = confined({Mode::Normal, "dev"},
                        shows + "echo mine > ~/.claude/todos/mine.json && echo '{}' >> ~/.claude/history.jsonl"
                                " && mkdir ~/.claude/file-history/s2 && echo WROTE");
  EXPECT_EQ(first.stdout_bytes, "WROTE\n") << first.stderr_bytes;
  fs::path own = sandbox::own_profile_data(t_ / "state", project_);
  EXPECT_EQ(test::read_text(own / "todos/mine.json"), "mine\n");
  EXPECT_EQ(test::read_text(own / "history.jsonl"), "{}\n");
  EXPECT_EQ(fs::status(own.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The shared ones as they were.
  EXPECT_FALSE(fs::exists(profile / "todos/mine.json"));
  EXPECT_EQ(test::read_text(profile / "history.jsonl"), "{\"project\":\"/elsewhere\"}\n");

  auto next = confined({Mode::Normal, "chef"}, "cat ~/.claude/todos/mine.json ~/.claude/history.jsonl");
  EXPECT_EQ(next.stdout_bytes, "mine\n{}\n") << next.stderr_bytes;
  auto check = confined({Mode::Normal, std::nullopt},
                        shows + "echo x >> ~/.claude/history.jsonl || echo REFUSED");
  EXPECT_EQ(check.stdout_bytes, "REFUSED\n") << check.stderr_bytes;

  // Another project's session sees none of this one's.
  workspace_.path = t_ / "rw";
  auto other = confined({Mode::Normal, "dev"}, "cat ~/.claude/todos/* ~/.claude/history.jsonl; echo END");
  EXPECT_EQ(other.stdout_bytes, "END\n") << other.stderr_bytes;
}

// With the real bubblewrap: another program's System V shared memory is not there inside.
TEST_F(SandboxArgs, RealBubblewrapKeepsOtherProgramsSharedMemory) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  key_t key = static_cast<key_t>(0x5e000000 | (::getpid() & 0xffff));
  int id = ::shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(id, 0) << std::strerror(errno);
  std::string shown = fmt::format("0x{:08x}", key);
  auto outside = process::run({.program = "sh", .args = {"-c", "ipcs -m | grep -c " + shown}},
                              std::chrono::seconds(30));
  auto inside = confined({Mode::Normal, "dev"}, "ipcs -m | grep -c " + shown);
  ::shmctl(id, IPC_RMID, nullptr);
  EXPECT_EQ(outside.stdout_bytes, "1\n");
  EXPECT_EQ(inside.stdout_bytes, "0\n") << inside.stderr_bytes;
}

// A project registered while the application runs is hidden from the checks started after
// it, as is the state folder, both in a folder the checks may read.
TEST_F(SandboxArgs, RealBubblewrapHidesAProjectAddedMeanwhile) {
  if (!real_bubblewrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  ScopedEnv guard("PELKO_GUARD_BIN", PELKO_EXE);  // the checks start through its launcher
  fs::path shared = t_ / "shared", config = shared / "config";
  test::write_text(t_ / "a/.pelko/workspace.json", R"({"name":"a"})");
  test::write_text(shared / "b/.pelko/workspace.json", R"({"name":"b"})");
  Core core = Core::create(config, 7777);
  Workspace a = core.add_workspace(t_ / "a", "personal");
  core.add_workspace(shared / "b", "personal");
  a.config.policy.extra_read = {shared.string()};
  a.config.policy.checks = {"! cat " + (shared / "b/.pelko/workspace.json").string(),
                            "! cat " + (config / "registry.json").string(),
                            "test -f .pelko/workspace.json"};
  a.policy = a.config.policy;
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, core.run_checks(a), boost::asio::use_future);
  io.run();
  auto report = result.get();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->passed) << report->text;
}

}  // namespace
}  // namespace pelko
