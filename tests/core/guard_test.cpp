#include "core/guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <initializer_list>
#include <ostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/guard_policy.hpp"
#include "core/persona_settings.hpp"
#include "support/temp.hpp"

namespace pelko {
void PrintTo(const GuardVerdict& v, std::ostream* os) {
  const char* kinds[] = {"Allow", "Deny", "Ask"};
  *os << kinds[static_cast<int>(v.kind)] << "(" << v.text << ")";
}
namespace guard {
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.exit_code << " \"" << o.message << "\""; }
}  // namespace guard
}  // namespace pelko

using namespace pelko;
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

namespace {

GuardPolicy rooted(const fs::path& root) {
  GuardPolicy p;
  p.root = root;
  return p;
}

GuardVerdict allow() { return GuardVerdict::allow(); }
GuardVerdict deny(std::string reason) { return GuardVerdict::deny(std::move(reason)); }

std::string outside_msg(const fs::path& p, const fs::path& root) {
  return fmt::format("Blocked by Pelko: {} is outside the workspace {}. Stay inside the workspace.",
                     p.string(), root.string());
}
std::string forbidden_msg(const fs::path& p) {
  return fmt::format("Blocked by Pelko: {} is a forbidden folder.", p.string());
}
std::string touches_msg(const fs::path& p, const fs::path& root) {
  return fmt::format("Blocked by Pelko: the command touches {}, outside the workspace {}.",
                     p.string(), root.string());
}
std::string unknown_cd_msg(const std::string& word, const std::string& cd, const fs::path& root) {
  return fmt::format(
      "Blocked by Pelko: {} comes after `{}`, whose folder Pelko cannot tell from the command, so it "
      "may be outside the workspace {}. Name it with an absolute path inside the workspace.",
      word, cd, root.string());
}
std::string only_write_msg(const fs::path& folder) {
  return fmt::format("Blocked by Pelko: for this ticket you may only write in {}.", folder.string());
}

// An expert's session on the project `w`, with the folders its rules name.
class Guard : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path w = tmp / "w";
  fs::path home = tmp / "home";
  fs::path ext_r = tmp / "ext-r";
  fs::path ext_w = tmp / "ext-w";
  fs::path outside = tmp / "outside";
  ScopedEnv home_env{"HOME", home.string()};
  persona::GuardRules rules{{"secret"}, {"git push"}, "ask", {ext_r}, {ext_w}};
  GuardPolicy policy;

  void SetUp() override {
    for (const auto& d : {w / "src", w / "secret", w / ".pelko", home, ext_r, ext_w, outside})
      fs::create_directories(d);
    fs::create_symlink(outside, w / "link");
    fs::create_symlink(outside / "new.txt", w / "dangling");
    use(persona::guard_policy(rules, w, "dev", w, false, std::nullopt));
  }

  void use(GuardPolicy p) {
    policy = std::move(p);
    // The test folders live under /tmp, which shell words may always name.
    std::erase(policy.shell_outside, fs::path("/tmp"));
  }

  GuardVerdict call(const std::string& tool, Json args, std::optional<fs::path> cwd = {}) {
    Json input = {{"tool_name", tool}, {"tool_input", std::move(args)}};
    input["cwd"] = (cwd ? *cwd : w).string();
    return guard::check(policy, input);
  }
  GuardVerdict bash(const std::string& command) { return call("Bash", {{"command", command}}); }
  struct BashCase {
    std::string command;
    GuardVerdict want;
  };
  void expect_bash(const std::vector<BashCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(bash(c.command), c.want) << c.command;
  }
  static Json file(const fs::path& p) { return {{"file_path", p.string()}}; }
};

}  // namespace

TEST(GuardResolve, NormalisesWithoutTheFileSystem) {
  struct Case {
    const char* base;
    const char* p;
    const char* want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/w", "/a/b/../../../c", "/c"},
           {"/w", "./x/./y", "/w/x/y"},
           {"/w/sub", "../x//y/", "/w/x/y"},
           {"/w", "", "/w"},
           {"", "a/../b", "b"},
           {"rel", "x", "rel/x"},
       })
    EXPECT_EQ(guard::resolve(c.base, c.p), fs::path(c.want)) << c.base << " + " << c.p;
  EXPECT_TRUE(guard::is_under("/home/a/x", "/home/a"));
  EXPECT_TRUE(guard::is_under("/home/a", "/home/a"));
  EXPECT_FALSE(guard::is_under("/home/ab", "/home/a"));
  EXPECT_FALSE(guard::is_under("/home/a", ""));
}

TEST(GuardPolicyFile, WritesDeclaredOrderWithMode0600AndReadsBack) {
  TempDir dir;
  GuardPolicy p{"/w", {"/w/secret"}, {"/w/.pelko"}, {"/usr"}, {}, {"/ext"}, std::nullopt,
                {"git push"}, "http://127.0.0.1:1/approve/t"};
  fs::path file = guard_policy_file(dir.path(), "dev");
  EXPECT_EQ(file, dir.path() / ".pelko/guard/dev.json");
  write_guard_policy(file, p);

  EXPECT_EQ(test::read_text(file), R"({
  "root": "/w",
  "forbidden": [
    "/w/secret"
  ],
  "readOnly": [
    "/w/.pelko"
  ],
  "shellOutside": [
    "/usr"
  ],
  "outsideWrite": [
    "/ext"
  ],
  "ask": [
    "git push"
  ],
  "approvalUrl": "http://127.0.0.1:1/approve/t"
})");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_guard_policy(file), p);

  p.root = "/w/\xff";
  try {
    write_guard_policy(file, p);
    FAIL() << "an invalid UTF-8 path was written";
  } catch (const Error& e) {
    EXPECT_EQ(display(e), "path contains invalid UTF-8 characters");
  }
}

TEST(GuardPolicyFile, ReaderRules) {
  EXPECT_EQ(GuardPolicy::parse(R"({"root":"/w","forbidden":[],"readOnly":[],"shellOutside":[],"x":1})"),
            rooted("/w"));
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"({"forbidden":[],"readOnly":[],"shellOutside":[]})", "missing field `root`"},
           {R"({"root":"/w","forbidden":[],"readOnly":[]})", "missing field `shellOutside`"},
           {R"({"root":"/w","root":"/x","forbidden":[],"readOnly":[],"shellOutside":[]})",
            "duplicate field `root`"},
           {R"({"root":"/w",)", "invalid JSON at byte"},
       }) {
    try {
      GuardPolicy::parse(c.text);
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_TRUE(display(e).starts_with(c.error)) << display(e);
    }
  }
}

TEST_F(Guard, PathTools) {
  struct Case {
    std::string tool;
    Json args;
    GuardVerdict want;
  };
  const std::vector<Case> cases = {
      {"Read", file(w / "src/main.rs"), allow()},
      {"Read", file("src/../src/main.rs"), allow()},
      {"Read", {{"file_path", 42}, {"path", "src"}}, allow()},
      {"Read", file(""), allow()},
      {"Read", file("/etc/passwd"), deny(outside_msg("/etc/passwd", w))},
      {"Read", file("../outside/x"), deny(outside_msg(outside / "x", w))},
      {"Grep", {{"path", (w / "secret").string()}}, deny(forbidden_msg(w / "secret"))},
      {"Read", file(w / ".pelko/guard/dev.json"), deny(forbidden_msg(w / ".pelko/guard/dev.json"))},
      {"Read", file(w / ".pelko/team.json"), allow()},
      {"Write", file(w / ".pelko/team.json"),
       deny(fmt::format("Blocked by Pelko: {} is read-only for you.", (w / ".pelko/team.json").string()))},
      // What the user's git and the next agents read at a start; the rest of .git stays open.
      {"Write", file(w / ".git/hooks/pre-commit"),
       deny(fmt::format("Blocked by Pelko: {} is read-only for you.", (w / ".git/hooks/pre-commit").string()))},
      {"Edit", file(w / ".git/config"),
       deny(fmt::format("Blocked by Pelko: {} is read-only for you.", (w / ".git/config").string()))},
      {"Write", file(w / ".git/commondir"),
       deny(fmt::format("Blocked by Pelko: {} is read-only for you.", (w / ".git/commondir").string()))},
      {"Write", file(w / ".claude/agents/x.md"),
       deny(fmt::format("Blocked by Pelko: {} is read-only for you.", (w / ".claude/agents/x.md").string()))},
      {"Write", file(w / ".git/info/exclude"), allow()},
      {"Read", file(w / ".git/config"), allow()},
      {"MultiEdit", file(w / "src/a.rs"), allow()},
      {"Read", file(ext_r / "f"), allow()},
      {"Write", file(ext_r / "f"), deny(outside_msg(ext_r / "f", w))},
      {"Edit", file(ext_w / "f"), allow()},
      {"NotebookEdit", {{"notebook_path", (outside / "n.ipynb").string()}},
       deny(outside_msg(outside / "n.ipynb", w))},
      {"Glob", {{"pattern", "**/*.rs"}}, allow()},
      // Links inside the project are tested where they lead.
      {"Read", file(w / "link/x"), deny(outside_msg(outside / "x", w))},
      {"LS", {{"path", "link"}}, deny(outside_msg(outside, w))},
      {"Write", file(w / "dangling"), deny(outside_msg(outside / "new.txt", w))},
      {"WebFetch", {{"url", "https://example.com"}}, allow()},
      {"", file("/etc/passwd"), allow()},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.want) << c.tool << " " << c.args;

  EXPECT_EQ(call("Glob", {{"pattern", "*"}}, outside), deny(outside_msg(outside, w)));
  // Without "cwd" the root is the current folder.
  EXPECT_EQ(guard::check(policy, {{"tool_name", "Read"}, {"tool_input", file("src/a")}}), allow());
}

TEST_F(Guard, RootReachedThroughALink) {
  fs::create_symlink(w, tmp / "w-link");
  policy.root = tmp / "w-link";
  EXPECT_EQ(call("Read", file(w / "src/a")), allow());
  EXPECT_EQ(call("Read", file(w / "secret/a")), deny(forbidden_msg(w / "secret/a")));
}

TEST_F(Guard, PageAndReadOnlySessions) {
  use(persona::guard_policy(rules, w, "ui", w, true, std::nullopt));
  EXPECT_EQ(call("Edit", file(w / "src/a.rs")), deny(only_write_msg(w / ".pelko/ui")));
  EXPECT_EQ(call("Read", file(w / "src/a.rs")), allow());
  EXPECT_EQ(call("Write", file(w / ".pelko/ui/index.html")), allow());
  // The outside folders give no access at all with a single writable folder.
  EXPECT_EQ(call("Write", file(ext_w / "f")), deny(outside_msg(ext_w / "f", w)));
  EXPECT_EQ(call("Read", file(ext_r / "f")), deny(outside_msg(ext_r / "f", w)));

  persona::make_read_only(policy);
  EXPECT_EQ(call("Write", file(w / ".pelko/ui/index.html")), deny(only_write_msg(w / ".pelko-read-only")));
}

TEST_F(Guard, ShellWords) {
  const std::vector<BashCase> cases = {
      {"cat /etc/hosts", allow()},
      {"cat /home/other/notes.txt", deny(touches_msg("/home/other/notes.txt", w))},
      {"cat ../sibling/file", deny(touches_msg(tmp / "sibling/file", w))},
      {"curl https://example.com/a/../../b", allow()},
      {"sort --output=/x", deny(touches_msg("/x", w))},
      {"ls ~", deny(touches_msg(home, w))},
      {"~/.cargo/bin/tool --version", allow()},
      {"grep -rn main src 2>/dev/null | head", allow()},
      {"cat secret/key", deny(forbidden_msg(w / "secret/key"))},
      {"echo x>\"" + (w / "secret/k").string() + "\"", deny(forbidden_msg(w / "secret/k"))},
      // Shell words are reads: the read-only rule does not apply.
      {"cat .pelko/team.json", allow()},
      {"cat " + (ext_w / "f").string(), allow()},
      // Through links: where they lead, and ".." taken from the link's target.
      {"cat link/x", deny(touches_msg(outside / "x", w))},
      {"cat " + (w / "link/../x").string(), deny(touches_msg(tmp / "x", w))},
      // The command's root and working folder under /proc lead where they name: the root is
      // "/", the working folder the command's; another process's, named by its number, lead
      // where that process's do. The rest of /proc/self stays open.
      {"cat /proc/self/root" + (home / ".ssh/id_rsa").string(),
       deny(touches_msg(home / ".ssh/id_rsa", w))},
      {"cat /proc/self/root/../.." + (home / "k").string(), deny(touches_msg(home / "k", w))},
      {"cat /proc/thread-self/root" + (home / "k").string(), deny(touches_msg(home / "k", w))},
      {fmt::format("cat /proc/{}/root{}", ::getpid(), (home / "k").string()),
       deny(touches_msg(home / "k", w))},
      {"cat /proc/self/task/12/cwd/../outside/x", deny(touches_msg(tmp / "outside/x", w))},
      {fmt::format("cat /proc/{}/cwd/x", ::getpid()), deny(touches_msg(fs::current_path() / "x", w))},
      {"cat /proc/self/root", deny(touches_msg("/", w))},
      {"cat /proc/self/root" + (w / "secret/key").string(), deny(forbidden_msg(w / "secret/key"))},
      {"cat /proc/self/root/etc/hosts /proc/self/cwd/src/a", allow()},
      {"cat /proc/self/status /proc/self/fd/1", allow()},
      // Patterns stand for the names they match.
      {"cat /proc/self/r*" + (home / "k").string(), deny(touches_msg(home / "k", w))},
      {"cat /proc/self/t?sk/12/[c]wd/../outside/x", deny(touches_msg(tmp / "outside/x", w))},
      {"cat /proc/self/*" + (home / "k").string(), deny(touches_msg(home / "k", w))},
  };
  expect_bash(cases);

  EXPECT_EQ(call("Bash", {{"command", "cat sub/file"}}, outside), allow());
  EXPECT_EQ(call("Bash", Json::object(), w), allow());
}

TEST_F(Guard, ShellWordsAfterAFolderChange) {
  // Relative words are read from every folder a `cd` or `pushd` of the line may leave the
  // shell in: where it leads, and where the shell was before (the change may fail, or run
  // in a subshell or a pipe).
  const std::string key = (home / ".ssh/id").string();
  const GuardVerdict leak = deny(touches_msg(home / ".ssh/id", w));
  const std::vector<BashCase> cases = {
      {"cd /proc/self && cat root" + key, leak},
      {"cd /proc/self; cat ./root" + key, leak},
      {"pushd /proc/self; cat root" + key, leak},
      {"cd /proc/self/task && cat */root" + key, leak},
      {"(cd /proc/self && cat root" + key + ")", leak},
      {"cd -P \"/proc/self\" && cat root" + key, leak},
      {"sh -c 'cd /proc/self && cat root" + key + "'", leak},
      {"eval \"cd /proc/self\"; cat root" + key, leak},
      {"bash <<'EOF'\ncd /proc/self\ncat root" + key + "\nEOF", leak},
      {"pushd /proc/self && popd && cat root" + key, leak},
      {"cd /proc/self && cd root", deny(touches_msg("/", w))},
      {"cd /proc/self && cat ro?t" + key, leak},
      {"cd .pelko && cat guard/dev.json", deny(forbidden_msg(w / ".pelko/guard/dev.json"))},
      {"cd nowhere; cat secret/key", deny(forbidden_msg(w / "secret/key"))},
      {"cd /proc/self && cat status root/etc/hosts", allow()},
      {"cd src && cat main.rs; cd /usr/share && ls doc", allow()},
      {"grep -w cd src; echo cd", allow()},
      // Home, where a `cd` without argument goes, is outside the workspace as ~ is.
      {"cd && cat .ssh/id", deny(touches_msg(home, w))},
      // A loop runs its body again from where the body left the shell.
      {"for i in 1 2; do cat root" + key + "; cd /proc/self; done", leak},
      {"while :; do cat root" + key + " && cd /proc/self; done", leak},
  };
  expect_bash(cases);

  // The same from a current folder of /proc/self.
  EXPECT_EQ(call("Bash", {{"command", "cat root" + key}}, "/proc/self"), leak);

  // A forbidden folder inside an extra folder stays closed from that folder.
  rules.forbidden = {(ext_r / "keys").string()};
  use(persona::guard_policy(rules, w, "dev", w, false, std::nullopt));
  EXPECT_EQ(bash("cd " + ext_r.string() + " && cat keys/id"), deny(forbidden_msg(ext_r / "keys/id")));
}

TEST_F(Guard, ShellWordsAfterACdAreReadWhereItsOperatorsLeaveTheShell) {
  // After `cd X &&` the shell is in X, after `cd X ||` where it was, after `;` in either;
  // a subshell, a side of a pipe and a command put in the background keep their `cd`.
  const GuardVerdict above = deny(touches_msg(tmp.path(), w));
  const std::vector<BashCase> cases = {
      {"cd build && cmake ..", allow()},
      {"cd build && cmake .. -G Ninja && ninja", allow()},
      {"cd src && ls ../tests", allow()},
      {"cd build && cp ../README.md .", allow()},
      {"cd frontend && npm install && cd .. && git status", allow()},
      {"cd src/core && ls ../..", allow()},
      {"cd src/core && ls ../../..", above},
      {"(cd src && ls ..) && ls ..", above},
      {"cd src || ls ..", above},
      {"cd src; ls ..", above},
      {"cd src | ls ..", above},
      {"cd src & ls ..", above},
      {"cd src || exit 1; ls ..", allow()},
      {"cd src && (cd core && ls ../..) && ls ..", allow()},
      {"for d in a b; do (cd $d && make); done && ls", allow()},
      {"pushd src && make && popd && ls ..", above},
  };
  expect_bash(cases);
}

TEST_F(Guard, ShellWordsAfterACdTheTextDoesNotTell) {
  // From a folder the text does not tell, words shaped like paths count as outside; a
  // command's name, a keyword, a subcommand and a plain word do not.
  const std::string key = (home / ".ssh/id").string();
  const std::vector<BashCase> cases = {
      {"cd \"$(git rev-parse --show-toplevel)\" && git status", allow()},
      {"cd \"$D\" && make test && python3.11 -V", allow()},
      {"for d in a b; do (cd $d && make); done", allow()},
      {"cd - && ls", allow()},
      {"cd /usr/* && ls", allow()},
      {"cd \"$D\" && /usr/bin/make", allow()},
      {"cd src && git commit -m \"Fix the reader.\n\nfor loops in scripts\" && git status", allow()},
      {"grep -rn \"cd && make\" docs && a[0]=x make", allow()},
      {"sh -c 'cd && cat .ssh/id'", deny(unknown_cd_msg(".ssh/id", "cd", w))},
      {"cd \"$D\" && cat key.pem", deny(unknown_cd_msg("key.pem", "cd \"$D\"", w))},
      {"cd $(git rev-parse --show-toplevel) && cat src/main.rs",
       deny(unknown_cd_msg("src/main.rs", "cd $(git rev-parse --show-toplevel)", w))},
      {"cd $D && ./run.sh", deny(unknown_cd_msg("./run.sh", "cd $D", w))},
      {"cd $D && cd .. && ls", deny(unknown_cd_msg("..", "cd $D", w))},
      {"CDPATH=/proc/self cd root && cat etc/x", deny(unknown_cd_msg("etc/x", "cd root", w))},
      // A command name that may turn into `cd` is one.
      {"$'cd' && cat secret.txt", deny(unknown_cd_msg("secret.txt", "$'cd'", w))},
      {"cd${IFS}..;cat secret.txt", deny(unknown_cd_msg("secret.txt", "cd${IFS}..", w))},
      {"c$@d && cat secret.txt", deny(unknown_cd_msg("secret.txt", "c$@d", w))},
      {"$'\\x63d' /proc/self && cat root" + key, deny(unknown_cd_msg("root" + key, "$'\\x63d'", w))},
      {"c''d /proc/self; cat root" + key, deny(unknown_cd_msg("root" + key, "c''d", w))},
      {"\"cd\" \"$D\" && cat a.txt", deny(unknown_cd_msg("a.txt", "\"cd\"", w))},
      {"$CMD && ls ~/x", deny(touches_msg(home / "x", w))},
      // A function may run its `cd` before words written earlier.
      {"f() { cd /proc/self; }; cat root" + key + "; f", deny(unknown_cd_msg("root" + key, "cd /proc/self", w))},
  };
  expect_bash(cases);

  // CDPATH in the environment may take a relative `cd` anywhere.
  ScopedEnv cdpath("CDPATH", outside.string());
  EXPECT_EQ(bash("cd build && make"), allow());
  EXPECT_EQ(bash("cd frontend && npm test"), allow());
  EXPECT_EQ(bash("cd build && cat CMakeCache.txt"), deny(unknown_cd_msg("CMakeCache.txt", "cd build", w)));
  EXPECT_EQ(bash("cd ./build && cat CMakeCache.txt"), allow());
}

TEST_F(Guard, ShellWordsUnderListedFoldersPassWhateverTheyLinkTo) {
  // Like /etc/resolv.conf leading into /run, and ~/.local/bin/claude into ~/.local/share.
  fs::path sys = tmp / "sys", run = tmp / "run";
  fs::create_directories(sys);
  fs::create_directories(run);
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".local/share/claude");
  fs::create_symlink(run / "stub-resolv.conf", sys / "resolv.conf");
  fs::create_symlink(home / ".local/share/claude/2.1", home / ".local/bin/claude");
  fs::create_symlink(outside / "x", ext_r / "l");
  policy.shell_outside.push_back(sys);

  EXPECT_EQ(bash("cat " + (sys / "resolv.conf").string()), allow());
  EXPECT_EQ(bash("~/.local/bin/claude --version"), allow());
  EXPECT_EQ(bash("cat " + (ext_r / "l").string()), allow());
  // A link inside the project still counts where it leads, and path tools test every
  // folder with the resolved path.
  EXPECT_EQ(bash("cat link/x"), deny(touches_msg(outside / "x", w)));
  EXPECT_EQ(call("Read", file(ext_r / "l")), deny(outside_msg(outside / "x", w)));
  // A project link into a listed folder passes as it did.
  test::write_text(sys / "hosts", "");
  fs::create_symlink(sys, w / "to-sys");
  EXPECT_EQ(bash("cat to-sys/hosts"), allow());
}

TEST_F(Guard, ForbiddenFoldersStayClosedInsideTheExtraFolders) {
  // As a user forbidding ~/.ssh while letting agents read the rest of ~.
  rules.forbidden = {(ext_r / "keys").string(), (ext_w / "keys").string()};
  use(persona::guard_policy(rules, w, "dev", w, false, std::nullopt));
  struct Case {
    std::string tool;
    Json args;
    std::optional<fs::path> cwd;
    GuardVerdict want;
  };
  const std::vector<Case> cases = {
      {"Read", file(ext_r / "keys/id"), {}, deny(forbidden_msg(ext_r / "keys/id"))},
      {"Write", file(ext_w / "keys/id"), {}, deny(forbidden_msg(ext_w / "keys/id"))},
      {"Read", file(ext_w / "keys"), {}, deny(forbidden_msg(ext_w / "keys"))},
      {"Read", file(ext_r / "notes"), {}, allow()},
      {"Bash", {{"command", "cat " + (ext_r / "keys/id").string()}}, {}, deny(forbidden_msg(ext_r / "keys/id"))},
      // From inside a forbidden folder every relative word lands in it, the command name too.
      {"Bash", {{"command", "cat id"}}, ext_r / "keys", deny(forbidden_msg(ext_r / "keys/cat"))},
      {"Bash", {{"command", "cat " + (ext_w / "notes").string()}}, {}, allow()},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args, c.cwd), c.want) << c.tool << " " << c.args;
}

TEST_F(Guard, AskPrefixes) {
  const std::vector<BashCase> cases = {
      {"git push origin main", GuardVerdict::ask("git push origin main")},
      {"cd src && git push", GuardVerdict::ask("git push")},
      {"  git push  ", GuardVerdict::ask("git push")},
      {"git  push", GuardVerdict::ask("git  push")},
      {"git\tpush -f", GuardVerdict::ask("git\tpush -f")},
      {"echo a\ngit push", GuardVerdict::ask("git push")},
      {"git pushed", allow()},
      {"git status", allow()},
      {"sudo apt install x", GuardVerdict::ask("sudo apt install x")},
      // A refused word wins over an ask.
      {"git push /home/other", deny(touches_msg("/home/other", w))},
  };
  expect_bash(cases);
}

TEST(GuardBuilders, PolicyForEachKindOfSession) {
  ScopedEnv home("HOME", "/home/u");
  const fs::path w = "/p";
  persona::GuardRules rules{{}, {" git push ", "", "  "}, "deny", {}, {}};

  GuardPolicy expert = persona::guard_policy(rules, w, "dev", w, false, "http://127.0.0.1:9/approve/t");
  EXPECT_EQ(expert.root, w);
  // The guard folder, then every project's data in the CLI profile (see
  // PelkosPlacesAndEveryProjectsProfileDataAreForbidden).
  EXPECT_EQ(expert.forbidden.at(0), fs::path("/p/.pelko/guard"));
  EXPECT_EQ(expert.forbidden.at(1), fs::path("/home/u/.claude/file-history"));
  // Without a repository yet, the paths git would read in one are kept too.
  const std::vector<fs::path> startup{"/p/.git/hooks", "/p/.git/config", "/p/.git/config.worktree",
                                      "/p/.git/commondir", "/p/.claude"};
  std::vector<fs::path> expert_read_only{"/p/.pelko"};
  expert_read_only.insert(expert_read_only.end(), startup.begin(), startup.end());
  // Then the CLI profile's and the tool folders' (see WritesThatLaterStartsWouldReadAreRefused).
  auto project_part = [&](const GuardPolicy& p, std::size_t n) {
    return std::vector<fs::path>(p.read_only.begin(), p.read_only.begin() + std::min(n, p.read_only.size()));
  };
  EXPECT_EQ(project_part(expert, expert_read_only.size()), expert_read_only);
  EXPECT_EQ(expert.read_only.at(expert_read_only.size()), fs::path("/home/u/.claude/settings.json"));
  EXPECT_EQ(expert.ask, std::vector<std::string>{"git push"});
  EXPECT_EQ(expert.approval_url, "http://127.0.0.1:9/approve/t");
  EXPECT_EQ(expert.shell_outside.size(), 23u);
  EXPECT_EQ(expert.shell_outside.back(), fs::path("/home/u/Android/Sdk"));

  GuardPolicy designer = persona::guard_policy(rules, w, "ui", w, false, std::nullopt);
  std::vector<fs::path> designer_read_only{"/p/.pelko/workspace.json", "/p/.pelko/team.json",
                                            "/p/.pelko/history.jsonl", "/p/.pelko/sessions.json",
                                            "/p/.pelko/usage.json", "/p/.pelko/agents",
                                            "/p/.pelko/skills", "/p/.pelko/memory"};
  designer_read_only.insert(designer_read_only.end(), startup.begin(), startup.end());
  EXPECT_EQ(project_part(designer, designer_read_only.size()), designer_read_only);
  EXPECT_FALSE(designer.writable_only);

  GuardPolicy page = persona::guard_policy(rules, w, "ui", w, true, std::nullopt);
  EXPECT_TRUE(page.read_only.empty());
  EXPECT_EQ(page.writable_only, fs::path("/p/.pelko/ui"));
  persona::make_read_only(page);
  EXPECT_EQ(page.writable_only, fs::path("/p/.pelko-read-only"));
}

// With the home writable for the agents, and the sandbox off: Write and Edit still cannot
// change what the user's CLI and tools, or later sessions, read at their start, in the home's
// CLI profile or in an account's profile folder; the caches and conversations stay writable.
TEST(GuardBuilders, WritesThatLaterStartsWouldReadAreRefused) {
  test::TempDir t;
  fs::path home = t / "home", profile = t / "profile";
  ScopedEnv env_home("HOME", home.string()), env_cache("XDG_CACHE_HOME", (home / "xdg").string());
  ScopedEnv env_data("XDG_DATA_HOME", std::nullopt);
  persona::GuardRules rules{{}, {}, "allow", {}, {home, profile}};
  auto read_only = [](const fs::path& p) {
    return GuardVerdict::deny(fmt::format("Blocked by Pelko: {} is read-only for you.", p.string()));
  };
  struct Case {
    std::optional<fs::path> claude_config_dir;
    fs::path path;
    bool refused;
  } cases[] = {
      {std::nullopt, home / ".claude/settings.json", true},
      {std::nullopt, home / ".claude/agents/x.md", true},
      {std::nullopt, home / ".claude/.config.json", true},
      {std::nullopt, home / ".claude.json", true},
      {std::nullopt, home / ".cargo/config.toml", true},
      {std::nullopt, home / ".cargo/bin/git", true},
      {std::nullopt, home / ".m2/settings.xml", true},
      {std::nullopt, home / ".gradle/init.d/x.gradle", true},
      {std::nullopt, home / ".local/share/pnpm/pnpm", true},
      // Pelko's own: the libraries it loads, the CLI its tests run, the window's web folders.
      {std::nullopt, home / ".cache/pelko/llama/prefix/lib/libggml.so", true},
      {std::nullopt, home / "xdg/pelko/claude-code/claude", true},
      {std::nullopt, home / ".cache/app.pelko.desktop/x", true},
      {std::nullopt, home / ".local/share/app.pelko.desktop/localstorage/x", true},
      {profile, profile / "settings.json", true},
      {profile, profile / ".claude.json", true},
      {std::nullopt, home / ".cargo/registry/x", false},
      {std::nullopt, home / ".cache/pip/x", false},
      {std::nullopt, home / ".claude/projects/-p/t.jsonl", false},
      {profile, profile / ".credentials.json", false},
  };
  for (const auto& c : cases) {
    rules.claude_config_dir = c.claude_config_dir;
    GuardPolicy policy = persona::guard_policy(rules, t / "p", "dev", t / "p", false, std::nullopt);
    EXPECT_EQ(guard::check_path(policy, c.path, true), c.refused ? read_only(c.path) : GuardVerdict::allow())
        << c.path;
    EXPECT_EQ(guard::check_path(policy, c.path, false), GuardVerdict::allow()) << c.path;
  }
}

// With the sandbox off and extra folders that hold them: Pelko's state folder, the other
// projects and every project's data in the CLI profile are closed; a registered folder that
// holds the session's own project is not (it would close the project).
TEST(GuardBuilders, PelkosPlacesAndEveryProjectsProfileDataAreForbidden) {
  test::TempDir t;
  fs::path home = t / "home", outer = t / "outer", project = outer / "p";
  ScopedEnv env_home("HOME", home.string());
  fs::create_directories(project);
  persona::GuardRules rules{{}, {}, "allow", {}, {t.path()}};
  rules.hidden = guard::hidden_paths({t / "state", {t / "gamma", outer}});
  GuardPolicy policy = persona::guard_policy(rules, project, "dev", project, false, std::nullopt);
  auto forbidden = [](const fs::path& p) {
    return GuardVerdict::deny(fmt::format("Blocked by Pelko: {} is a forbidden folder.", p.string()));
  };
  for (const fs::path& p : {t / "state/registry.json", t / "state/key.der", t / "gamma/.pelko/guard/chef.json",
                            home / ".claude/file-history/s/f", home / ".claude/todos/x.json",
                            home / ".claude/history.jsonl", home / ".claude/statsig/x"}) {
    EXPECT_EQ(guard::check_path(policy, p, false), forbidden(p)) << p;
    EXPECT_EQ(guard::check_path(policy, p, true), forbidden(p)) << p;
  }
  for (const fs::path& p : {project / "src", home / ".claude/projects/-p/t.jsonl", outer / "notes"})
    EXPECT_EQ(guard::check_path(policy, p, false), GuardVerdict::allow()) << p;
}

TEST(GuardBuilders, SudoModes) {
  struct Case {
    const char* mode;
    bool asks;
    bool denied;
  };
  for (const auto& c : std::initializer_list<Case>{{"deny", false, true}, {"ask", true, false},
                                                   {"allow", false, false}}) {
    persona::GuardRules rules{{}, {}, c.mode, {}, {}};
    auto p = persona::guard_policy(rules, "/p", "dev", "/p", false, std::nullopt);
    EXPECT_EQ(p.ask == std::vector<std::string>{"sudo"}, c.asks) << c.mode;
    Json deny = Json::parse(persona::settings(rules, "/p", "/p/g.json", "/bin/pelko"))["permissions"]["deny"];
    EXPECT_EQ(deny == Json::array({"Bash(sudo:*)"}), c.denied) << c.mode;
    EXPECT_EQ(deny.empty(), !c.denied) << c.mode;
  }
}

TEST(GuardBuilders, ForbiddenEntriesNeverCoverTheWholeWorkspace) {
  persona::GuardRules rules{{"", "  ", " . ", "..", "/", "src/..", " secret/ ", "/etc"}, {}, "allow", {}, {}};
  // Nor do Pelko's places: a registered folder that holds the project is left out.
  rules.hidden = {"/", "/q"};
  auto p = persona::guard_policy(rules, "/p", "dev", "/p", false, std::nullopt);
  p.forbidden.resize(std::min<std::size_t>(p.forbidden.size(), 4));  // then the profile's data
  EXPECT_EQ(p.forbidden, (std::vector<fs::path>{"/p/secret", "/etc", "/p/.pelko/guard", "/q"}));
  EXPECT_EQ(Json::parse(persona::settings(rules, "/p", "/p/g.json", "/bin/pelko"))["permissions"]["deny"],
            Json::array({"Read(./secret/**)", "Edit(./secret/**)", "Read(./etc/**)", "Edit(./etc/**)"}));
}

TEST(GuardBuilders, SettingsAndToolEndpointText) {
  persona::GuardRules rules{{"/data/"}, {}, "deny", {}, {}};
  EXPECT_EQ(
      persona::settings(rules, "/p", "/p/.pelko/guard/dev.json", "/opt/it's/pelko"),
      R"j({"disableAllHooks":false,"hooks":{"PreToolUse":[{"hooks":[{"command":"'/opt/it'\\''s/pelko' --pelko-guard '/p/.pelko/guard/dev.json' || exit 2","timeout":1800,"type":"command"}],"matcher":"Read|Edit|Write|MultiEdit|NotebookEdit|Glob|Grep|LS|Bash"}]},"permissions":{"allow":["Bash","Read","Edit","Write","Glob","Grep","WebFetch","WebSearch","mcp__pelko"],"deny":["Bash(sudo:*)","Read(./data/**)","Edit(./data/**)"]}})j");
  EXPECT_EQ(
      persona::mcp_config("http://127.0.0.1:5/mcp", "tok"),
      R"({"mcpServers":{"pelko":{"alwaysLoad":true,"headers":{"Authorization":"Bearer tok"},"type":"http","url":"http://127.0.0.1:5/mcp"}}})");
}

TEST(GuardBuilders, ShellQuoteIsOneWordForTheShell) {
  TempDir dir;
  for (std::string word : {"plain", "it's", "a b", "$(touch x)`y`", "'", ""}) {
    std::string cmd = "printf %s " + persona::shell_quote(word) + " > " + (dir / "out").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << word;
    EXPECT_EQ(test::read_text(dir / "out"), word);
  }
  EXPECT_FALSE(fs::exists("x"));
}

namespace {

// Answers one HTTP request on 127.0.0.1 with a canned reply and keeps the request.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes a pending accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve(const std::string& reply) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (request_.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
      auto head = request_.find("\r\n\r\n");
      auto cl = request_.find("Content-Length: ");
      if (head != std::string::npos && cl != std::string::npos)
        want = head + 4 + std::stoul(request_.substr(cl + 16));
    }
    if (::write(c, reply.data(), reply.size()) < 0) ADD_FAILURE() << "cannot answer";
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

std::string could_not_ask(const std::string& error) {
  return fmt::format("Pelko could not ask the user ({}); the command was not run.", error);
}

class GuardRun : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path policy_file = tmp / "dev.json";
  std::string push = R"({"tool_name":"Bash","tool_input":{"command":"git push"},"cwd":"/w"})";

  void write_policy(std::optional<std::string> url) {
    write_guard_policy(policy_file, {"/w", {}, {}, {}, {}, {}, std::nullopt, {"git push"}, std::move(url)});
  }
};

}  // namespace

TEST_F(GuardRun, AsksTheApprovalEndpoint) {
  const std::string refused(guard::kRefused);
  struct Case {
    const char* name;
    std::string reply;
    guard::Outcome want;
  };
  const std::vector<Case> cases = {
      {"allowed", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"allow\":true}", {0, ""}},
      {"allowed, spaced", "HTTP/1.1 200 OK\r\n\r\n{ \"allow\" : true }", {0, ""}},
      {"allowed, chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n6\r\n{\"allo\r\n8\r\nw\":true}\r\n0\r\n\r\n",
       {0, ""}},
      {"refused", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"allow\":false}", {2, refused}},
      {"unknown token", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"allow\":true}", {2, refused}},
      {"text only contains it", "HTTP/1.1 200 OK\r\nX-Note: \"allow\":true\r\n\r\n{\"note\":\"{\\\"allow\\\":true}\"}",
       {2, refused}},
      {"allow not a boolean", "HTTP/1.1 200 OK\r\n\r\n{\"allow\":\"true\"}", {2, refused}},
      {"no reply", "", {2, could_not_ask("malformed HTTP reply")}},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n{\"allow\":true}\xff", {2, could_not_ask("the reply is not valid UTF-8")}},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    write_policy(fmt::format("http://127.0.0.1:{}/approve/tok", server.port()));
    EXPECT_EQ(guard::decide(policy_file, push), c.want) << c.name;
    std::string body = R"({"input":{"command":"git push"},"tool":"Bash"})";
    EXPECT_EQ(server.request(),
              fmt::format("POST /approve/tok HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                          "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                          server.port(), body.size(), body))
        << c.name;
  }
}

TEST_F(GuardRun, FailsClosedWithoutAnAnswer) {
  write_policy(std::nullopt);
  EXPECT_EQ(guard::decide(policy_file, push), (guard::Outcome{2, std::string(guard::kRefused)}));

  write_policy("https://127.0.0.1:1/approve/tok");
  EXPECT_EQ(guard::decide(policy_file, push), (guard::Outcome{2, could_not_ask("bad url")}));

  int port;
  {
    OneShotServer closed("");
    port = closed.port();
  }
  write_policy(fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(guard::decide(policy_file, push),
            (guard::Outcome{2, could_not_ask(fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", port))}));
}

TEST_F(GuardRun, GuardErrors) {
  write_policy(std::nullopt);
  struct Case {
    fs::path policy;
    std::string input;
    std::string error;
  };
  test::write_text(tmp / "bad.json", R"({"root":"/w","forbidden":[],"readOnly":[]})");
  const std::vector<Case> cases = {
      {policy_file, "not json", "invalid JSON at byte"},
      {policy_file, "[1]", "invalid type: expected an object"},
      {policy_file, R"({"tool_name":"Read","tool_name":"Bash"})", "duplicate field `tool_name`"},
      {tmp / "none.json", "{}", (tmp / "none.json").string() + ": No such file or directory"},
      {tmp / "bad.json", "{}", "missing field `shellOutside`"},
  };
  for (const auto& c : cases) {
    auto out = guard::decide(c.policy, c.input);
    EXPECT_EQ(out.exit_code, 2) << c.input;
    EXPECT_TRUE(out.message.starts_with("Pelko guard error: " + c.error)) << out.message;
  }
}

namespace {

struct ExeRun {
  int code;
  std::string err;
};

ExeRun run_pelko(const TempDir& tmp, const std::string& args, const std::string& input) {
  test::write_text(tmp / "stdin", input);
  std::string cmd = fmt::format("'{}' {} < '{}' 2> '{}'", PELKO_EXE, args, (tmp / "stdin").string(),
                                (tmp / "stderr").string());
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(tmp / "stderr")};
}

}  // namespace

TEST_F(GuardRun, TheExecutableRunsTheGuardFirst) {
  write_guard_policy(policy_file, rooted("/w"));
  std::string args = "--pelko-guard '" + policy_file.string() + "'";
  std::string read_inside = R"({"tool_name":"Read","tool_input":{"file_path":"/w/a"}})";
  std::string read_outside = R"({"tool_name":"Read","tool_input":{"file_path":"/etc/passwd"}})";

  auto only_switch = run_pelko(tmp, "--pelko-guard", read_inside);
  EXPECT_EQ(only_switch.code, 2);
  EXPECT_EQ(only_switch.err, "");

  auto inside = run_pelko(tmp, args + " ignored extra", read_inside);
  EXPECT_EQ(inside.code, 0);
  EXPECT_EQ(inside.err, "");

  auto outside = run_pelko(tmp, args, read_outside);
  EXPECT_EQ(outside.code, 2);
  EXPECT_EQ(outside.err, outside_msg("/etc/passwd", "/w") + "\n");

  auto broken = run_pelko(tmp, args, "{");
  EXPECT_EQ(broken.code, 2);
  EXPECT_TRUE(broken.err.starts_with("Pelko guard error: invalid JSON at byte")) << broken.err;
  EXPECT_TRUE(broken.err.ends_with("\n"));
}

namespace {

// The guard as the agent CLI runs it, with what the test needs to watch it.
class GuardProcess {
 public:
  struct Finished {
    int code;  // -1 for a death by signal
    std::string err;
    double seconds;
    long max_rss_kib;
  };

  GuardProcess(const fs::path& policy, fs::path err, rlim_t address_space = RLIM_INFINITY)
      : err_(std::move(err)), start_(std::chrono::steady_clock::now()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fds[0], 0);
      ::dup2(e, 2);
      rlimit r{address_space, address_space};
      if (address_space != RLIM_INFINITY) ::setrlimit(RLIMIT_AS, &r);
      ::execl(PELKO_EXE, PELKO_EXE, "--pelko-guard", policy.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[0]);
    in_ = fds[1];
  }
  ~GuardProcess() {
    if (pid_ > 0) wait();
  }

  // Stops at the first failed write: the guard may have given up on its input.
  void send(std::string_view text) {
    ::signal(SIGPIPE, SIG_IGN);
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Whether the process has a handler for `sig` yet (its start-up installs them).
  bool catches(int sig) const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
  }
  void kill(int sig) const { ::kill(pid_, sig); }

  Finished wait() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    rusage ru{};
    ::wait4(pid_, &status, 0, &ru);
    pid_ = -1;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(err_), took.count(), ru.ru_maxrss};
  }

 private:
  fs::path err_;
  std::chrono::steady_clock::time_point start_;
  pid_t pid_ = -1;
  int in_ = -1;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST_F(GuardRun, DeepInputIsRefusedNotCrashedOn) {
  write_policy(std::nullopt);  // "git push" asks: without an approval address it is refused
  GuardProcess guard(policy_file, tmp / "err");
  guard.send(R"({"tool_name":"Bash","tool_input":{"command":"git push","x":)" + nested(100'000) + "}}");
  auto done = guard.wait();
  EXPECT_EQ(done.code, 2);
  EXPECT_TRUE(done.err.starts_with("Pelko guard error: invalid JSON at byte ")) << done.err.substr(0, 200);
  EXPECT_NE(done.err.find("nested deeper than 512 levels"), std::string::npos) << done.err.substr(0, 200);
}

TEST_F(GuardRun, LongPathsAndWordsAreDecidedInLinearTimeAndMemory) {
  fs::path root = tmp / "w";
  fs::create_directories(root);
  write_guard_policy(policy_file, rooted(root));
  std::string deep = root.string();
  for (int i = 0; i < 40'000; ++i) deep += "/a";  // 80 KB
  struct Case {
    const char* name;
    std::string input;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Read", Json{{"tool_name", "Read"}, {"tool_input", {{"file_path", deep}}}}.dump()},
           {"Bash", Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "cat " + deep}}}}.dump()},
       }) {
    GuardProcess guard(policy_file, tmp / "err");
    guard.send(c.input);
    auto done = guard.wait();
    std::cout << c.name << " of an 80 KB path: " << done.seconds << " s, " << done.max_rss_kib
              << " KiB at most\n";
    EXPECT_EQ(done.code, 0) << c.name << ": " << done.err.substr(0, 200);
    // Quadratic memory took 1.6 GB here.
    EXPECT_LT(done.max_rss_kib, 256 * 1024) << c.name;
  }
}

TEST_F(GuardRun, ACrashOrExhaustedMemoryStillRefuses) {
#ifdef PELKO_SANITIZE
  GTEST_SKIP() << "the sanitizers handle fatal signals themselves and need more address space "
                  "than the limit this test sets";
#endif
  write_policy(std::nullopt);
  {
    GuardProcess guard(policy_file, tmp / "err");
    while (!guard.catches(SIGSEGV)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    guard.kill(SIGSEGV);  // as a fault would, while it reads its input
    auto done = guard.wait();
    EXPECT_EQ(done.code, 2);
    EXPECT_EQ(done.err, "Pelko guard error: crashed (SIGSEGV)\n");
  }
  {
    GuardProcess guard(policy_file, tmp / "err", 64 << 20);
    guard.send(std::string(96 << 20, ' '));
    auto done = guard.wait();
    EXPECT_EQ(done.code, 2);
    EXPECT_TRUE(done.err.starts_with("Pelko guard error: ")) << done.err;
  }
}

TEST(GuardExe, FromTheEnvironmentElseTheRunningExecutable) {
  {
    ScopedEnv env("PELKO_GUARD_BIN", "");
    EXPECT_EQ(agents::guard_exe(), fs::path(""));
  }
  ScopedEnv env("PELKO_GUARD_BIN", std::nullopt);
  EXPECT_EQ(agents::guard_exe(), fs::read_symlink("/proc/self/exe"));
}
