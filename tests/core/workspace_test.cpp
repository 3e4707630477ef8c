/*
 * Checks a project workspace from its settings text up to the files it keeps on disk. Policies and
 * records are parsed from JSON and written back, then compared as text where key order and
 * left-out keys matter, and as values elsewhere. Disk tests work in a temporary folder, get a
 * Workspace either from `open` or from `unavailable` with that folder's path, call its methods,
 * and read the raw files back. Failures are compared through `error_of`, which turns a throw into
 * its message and gives "no error" otherwise. The expected messages are French whatever the
 * machine, so a change of wording breaks these tests.
 */
#include "core/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/time.hpp"
#include "core/names.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::error_of;
namespace fs = std::filesystem;
using pelko::test::read_text;
using pelko::test::ScopedEnv;
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

// The outermost message of what `f` throws, or "no error".
std::string compact_policy(std::string_view text) {
  // Comparing text rather than Policy values also pins the order of the keys and which optional
  // ones are left out, which equality of two policies would not show.
  return json::compact(Policy::parse(text).to_json());
}

// The second field follows from the id, so calling this again with the same id and text gives an
// equal event. Tests can thus rebuild an expected event, such as `chat(601)`, instead of keeping
// the one they wrote.
Event chat(std::uint64_t id, std::string text = "bonjour") {
  return Event{id, 1000 + id, "w1", event::ChatMessage{"user", "Moi", std::move(text), {}, {}}};
}

// The order of a directory_iterator is unspecified, so the names are sorted before they are
// compared with a fixed list. Subfolders are named but not entered.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- Records ----

TEST(WorkspacePolicy, DefaultsAndKeyOrder) {
  Policy p = Policy::parse("{}");
  EXPECT_EQ(p, Policy::defaults());
  EXPECT_FALSE(p.allow_sudo);
  EXPECT_FALSE(p.sudo);
  EXPECT_EQ(p.ask_before, std::vector<std::string>{"git push"});
  EXPECT_TRUE(p.sandbox);
  EXPECT_EQ(p.parallel, 2u);
  // Unset optional settings (sudo, the extra folders, gpu, checks) have no key at all here, while
  // an empty `forbidden` is still written as an empty list.
  EXPECT_EQ(json::compact(p.to_json()),
            R"({"allowSudo":false,"askBefore":["git push"],"forbidden":[],"sandbox":true,)"
            R"("parallel":2})");

  // An empty askBefore stays empty, null sudo is no sudo, unknown keys (even repeated) are
  // ignored, and the optional keys take their declared places.
  EXPECT_EQ(compact_policy(R"({"parallel":5,"gpu":true,"extraRead":["/x"],"askBefore":[],
                               "sudo":null,"other":1,"other":2})"),
            R"({"allowSudo":false,"askBefore":[],"forbidden":[],"sandbox":true,)"
            R"("extraRead":["/x"],"gpu":true,"parallel":5})");

  // All fields but `ask_before` leave their defaults, so a key forgotten by the writer or by the
  // reader falls back to its default and breaks the equality below.
  Policy full;
  full.allow_sudo = true;
  full.sudo = "ask";
  full.forbidden = {"secrets"};
  full.sandbox = false;
  full.extra_read = {"~/r"};
  full.extra_write = {"/w"};
  full.gpu = true;
  full.checks = {"make test"};
  // The largest value 32 unsigned bits can hold. One more, 4294967296, is among the refused texts
  // of the next test, so the two together fix the upper bound.
  full.parallel = 4294967295u;
  EXPECT_EQ(Policy::parse(json::compact(full.to_json())), full);
  // The RPC parameter arrives as an already parsed value.
  EXPECT_EQ(Policy::from_json(json::to_generic(full.to_json())), full);
}

TEST(WorkspacePolicy, RejectsBadValues) {
  // A null `error` means that the text must be refused but its wording is not fixed here. A
  // repeated known key is an error, though an unknown key beside it, like `policy`, is still
  // ignored. Unlike `sudo`, a null `askBefore` is refused.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"sandbox":true,"sandbox":false})", "duplicate field `sandbox`"},
      {R"({"policy":1,"askBefore":[],"askBefore":[]})", "duplicate field `askBefore`"},
      {R"({"parallel":4294967296})", nullptr},
      {R"({"parallel":-1})", nullptr},
      {R"({"askBefore":null})", nullptr},
      {R"({"askBefore":["a",1]})", nullptr},
      {R"({"sudo":3})", nullptr},
      {R"([])", nullptr},
      {R"({"sandbox":true} x)", nullptr},
  };
  for (const auto& c : cases) {
    std::string err = error_of([&] { Policy::parse(c.text); });
    EXPECT_NE(err, "no error") << c.text;
    if (c.error) {
      EXPECT_EQ(err, c.error) << c.text;
    }
  }
}

TEST(WorkspacePolicy, SudoMode) {
  // The sudo text decides when it is exactly one of the three modes, even against the flag: "deny"
  // with allowSudo true gives "deny". Otherwise the flag decides: "ASK" is not a mode, as case
  // counts, so with the flag true it gives "allow", while "maybe" with the flag false gives
  // "deny".
  struct Case {
    std::optional<std::string> sudo;
    bool allow;
    std::string_view mode;
  } cases[] = {
      {std::nullopt, false, "deny"}, {std::nullopt, true, "allow"}, {"ask", false, "ask"},
      {"deny", true, "deny"},        {"allow", false, "allow"},     {"maybe", false, "deny"},
      {"ASK", true, "allow"},
  };
  for (const auto& c : cases) {
    Policy p;
    p.sudo = c.sudo;
    p.allow_sudo = c.allow;
    EXPECT_EQ(p.sudo_mode(), c.mode) << c.sudo.value_or("(none)") << " " << c.allow;
  }
  // A text outside the three modes is kept as stored.
  EXPECT_EQ(Policy::parse(R"({"sudo":"maybe"})").sudo, "maybe");
}

// A project file's settings against what this PC holds for the project: each field that
// lowers protection gives way to the reference's, and is named; the others are the file's.
TEST(WorkspacePolicy, SettleHoldsBackWhatLowersProtection) {
  Policy accepted;  // what the user chose for the project once
  accepted.sandbox = false;
  accepted.sudo = "ask";
  accepted.ask_before = {"git push", "npm publish"};
  accepted.extra_read = {"/data"};
  accepted.parallel = 8;
  // `base` is taken by value, so changing it leaves the caller's policy alone and `accepted` can
  // serve as the start of several cases. Passing `{}` starts from a default Policy.
  auto with = [](Policy base, const std::function<void(Policy&)>& change) {
    change(base);
    return base;
  };
  // Stricter than the defaults where strictness applies: one more command to ask about, a
  // forbidden entry, one colleague instead of two. `gpu` and `checks` are not held back, so they
  // pass through as the file gives them.
  Policy raised = with({}, [](Policy& p) {
    p.forbidden = {"secrets"};
    p.ask_before = {"git push", "rm"};
    p.sudo = "deny";
    p.checks = {"make"};
    p.parallel = 1;
    p.gpu = true;
  });
  // `file` is what the project asks for and `reference` what was accepted before. A refused entry
  // is the key with the file's own value as compact JSON, not the value put in its place.
  struct Case {
    const char* label;
    ProjectSettings file, reference, in_force;
    std::vector<std::string> refused;
  } cases[] = {
      {"the defaults, unchanged", {}, {}, {}, {}},
      {"what only raises protection (or plays no part)",
       {raised, std::nullopt},
       {},
       {raised, std::nullopt},
       {}},
      {"sudo by its mode, then allowSudo",
       {with({}, [](Policy& p) { p.sudo = "ask"; }), std::nullopt},
       {},
       {},
       {R"("sudo": "ask")"}},
      {"an unknown sudo text counts as allowSudo",
       {with({}, [](Policy& p) {
          // "root" is not a mode, so the flag gives the mode "allow", which is weaker than the
          // reference's "deny". The refusal names allowSudo because that is the field which had
          // the effect.
          p.sudo = "root";
          p.allow_sudo = true;
        }),
        std::nullopt},
       {},
       {},
       {R"("allowSudo": true)"}},
      {"every other lowering field, in policy order",
       {with({}, [](Policy& p) {
          // Emptying a list lowers protection here, since the reference forbids "secrets" and asks
          // before "git push". The uiUrl is refused as well because the reference has none, and it
          // is named after the policy's fields.
          p.forbidden = {};
          p.ask_before = {};
          p.sandbox = false;
          p.extra_read = {"/a"};
          p.extra_write = {"~"};
          p.parallel = 1000;
        }),
        "http://127.0.0.1:9/"},
       {with({}, [](Policy& p) { p.forbidden = {"secrets"}; }), std::nullopt},
       {with({}, [](Policy& p) { p.forbidden = {"secrets"}; }), std::nullopt},
       {R"("askBefore": [])", R"("forbidden": [])", R"("sandbox": false)",
        R"("extraRead": ["/a"])", R"("extraWrite": ["~"])", R"("parallel": 1000)",
        R"("uiUrl": "http://127.0.0.1:9/")"}},
      {"the accepted settings hold, a lowering beyond them does not",
       {with(accepted, [](Policy& p) {
          // Lists are held back whole, not merged: "/data" was accepted, yet adding "/etc" brings
          // back the reference's list and the refusal shows both folders. Dropping "npm publish"
          // from askBefore counts as lowering, and 9 colleagues exceed the accepted 8. The sandbox
          // stays off without a refusal because the reference has it off too.
          p.ask_before = {"git push"};
          p.extra_read = {"/data", "/etc"};
          p.sudo = "allow";
          p.parallel = 9;
        }),
        "http://127.0.0.1:8000/"},
       {accepted, "http://127.0.0.1:8000/"},
       {accepted, "http://127.0.0.1:8000/"},
       {R"("sudo": "allow")", R"("askBefore": ["git push"])",
        R"("extraRead": ["/data","/etc"])", R"("parallel": 9)"}},
      {"fewer extra folders or colleagues and no uiUrl raise protection",
       {with(accepted, [](Policy& p) {
          // The reference is a limit, not a value to restore: 3 colleagues are below the accepted
          // 8, so 3 is in force, and the accepted uiUrl does not come back when the file has none.
          p.extra_read = {};
          p.parallel = 3;
        }),
        std::nullopt},
       {accepted, "http://127.0.0.1:8000/"},
       {with(accepted, [](Policy& p) {
          p.extra_read = {};
          p.parallel = 3;
        }),
        std::nullopt},
       {}},
  };
  for (const auto& c : cases) {
    Settled s = settle(c.file, c.reference);
    EXPECT_EQ(s.in_force, c.in_force) << c.label;
    EXPECT_EQ(s.refused, c.refused) << c.label;
  }
}

TEST(WorkspacePolicy, ExpandHomeAndOutsidePaths) {
  // A fixed home makes the expected paths the same on every machine.
  ScopedEnv home("HOME", "/home/u");
  // A leading tilde is replaced even without a slash, so "~a" gives "/home/u/a". The slashes after
  // it must be dropped before joining: with std::filesystem, "/home/u" / "/a" would be just "/a".
  // A tilde further on, as in "a/~", is an ordinary character.
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {"~", "/home/u"},   {"~/a", "/home/u/a"}, {"~//a", "/home/u/a"}, {"~a", "/home/u/a"},
      {"a/~", "a/~"},     {"/abs", "/abs"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.text), fs::path(c.path)) << c.text;

  Policy p;
  // Trimming has to come before the tilde is looked for, or "  ~/x  " would not be seen as
  // starting with one. An entry of blanks alone yields no path instead of an empty one.
  p.extra_read = {" \t ", "  ~/x  ", "/y"};
  p.extra_write = {"\u3000~/w\u00a0"};  // Unicode blanks count as white space
  OutsidePaths out = p.outside_paths();
  EXPECT_EQ(out.read, (std::vector<fs::path>{"/home/u/x", "/y"}));
  EXPECT_EQ(out.write, std::vector<fs::path>{"/home/u/w"});
}

TEST(WorkspaceRecords, AgentAndConfigReaders) {
  Agent a = Agent::parse(R"({"id":"chef","name":"Léa","role":"r","avatar":"🧭","model":"sonnet",
                             "reportsTo":null,"skills":[],"extra":true})");
  EXPECT_FALSE(a.reports_to);
  EXPECT_EQ(json::compact(a.to_json()),
            R"({"id":"chef","name":"Léa","role":"r","avatar":"🧭","model":"sonnet"})");
  // With a superior and a skill set, both optional keys must now be written and read back. The
  // text above left them out, as null `reportsTo` and empty `skills` have no key.
  a.reports_to = "x";
  a.skills = {"go-dev"};
  EXPECT_EQ(Agent::parse(json::compact(a.to_json())), a);
  EXPECT_EQ(error_of([] { Agent::parse(R"({"id":"a","name":"n","role":"r","model":"m"})"); }),
            "missing field `avatar`");

  WorkspaceConfig c = WorkspaceConfig::parse(R"({"name":"app","uiUrl":"http://127.0.0.1:3000"})");
  // Without an id in the text, parsing makes up a new one, so two readings of the same text
  // differ. The id lasts only if someone stores it, which `Workspace::open` does.
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_NE(WorkspaceConfig::parse(R"({"name":"app"})").id, c.id);
  EXPECT_EQ(c.policy, Policy::defaults());
  EXPECT_EQ(c.ui_url, "http://127.0.0.1:3000");
  EXPECT_EQ(error_of([] { WorkspaceConfig::parse(R"({"id":"x"})"); }), "missing field `name`");
  // The message must name the field inside the nested policy, so that a user can find the bad
  // setting. Its full wording is left open.
  EXPECT_NE(error_of([] { WorkspaceConfig::parse(R"({"name":"a","policy":{"gpu":1}})"); })
                .find("gpu"),
            std::string::npos);
}

TEST(WorkspaceRecords, PlaceholderJson) {
  // The name comes from the last real component, so the trailing slash does not make it empty,
  // while `path` keeps the slash as given.
  Workspace w = Workspace::unavailable("w1", "personal", "/gone/proj/");
  EXPECT_EQ(json::compact(w.to_json()),
            R"({"id":"w1","accountId":"personal","name":"proj","path":"/gone/proj/",)"
            R"("available":false,"team":[],"agentStates":{},"usage":{},"tasks":[],"stack":[],)"
            R"("policy":{"allowSudo":false,"askBefore":["git push"],"forbidden":[],)"
            R"("sandbox":true,"parallel":2},)"
            R"("uiVersion":null,"uiUrl":null})");
  EXPECT_EQ(w.config, (WorkspaceConfig{"w1", "proj", Policy::defaults(), std::nullopt}));
  EXPECT_FALSE(w.new_team);
  // A path ending in ".." has no folder name to take, so the name is empty rather than "..".
  EXPECT_EQ(Workspace::unavailable("w2", "personal", "/a/..").name, "");

  w.ui_version = 3;
  w.ui_url = "http://x";
  // "b" goes in before "a" so that the last position check shows the JSON to be in key order, not
  // in order of insertion.
  w.agent_states["b"] = AgentStatus{AgentState::Idle, std::nullopt};
  w.agent_states["a"] = AgentStatus{AgentState::Working, std::nullopt};
  std::string text = json::compact(w.to_json());
  EXPECT_NE(text.find(R"("uiVersion":3,"uiUrl":"http://x"})"), std::string::npos);
  EXPECT_LT(text.find(R"("a":)"), text.find(R"("b":)"));

  // The byte 0xff never occurs in valid UTF-8, but a POSIX path may hold it. JSON text cannot, so
  // writing the record must throw.
  w.path = std::string("/bad\xff");
  EXPECT_NE(error_of([&] { w.to_json(); }), "no error");
}

TEST(WorkspaceRecords, DefaultTeam) {
  struct Case {
    const char* lang;
    const char* chef_role;
    const char* designer_role;
  } cases[] = {
      {"fr", "Cheffe de projet", "Designer UI/UX"},
      {"en", "Project manager", "UI/UX designer"},
      {"de", "Project manager", "UI/UX designer"},
      {"xx", "Project manager", "UI/UX designer"},
  };
  for (const auto& c : cases) {
    auto fixed = names::fixed_names(c.lang);
    // One team that passes would say little about how the chef's name is chosen, so the checks run
    // over twenty teams. The name must stay out of the language's fixed names and differ from the
    // designer's.
    for (int round = 0; round < 20; ++round) {
      auto team = default_team(c.lang);
      ASSERT_EQ(team.size(), 2u);
      const Agent& chef = team[0];
      const Agent& ui = team[1];
      EXPECT_EQ(chef.id, "chef");
      EXPECT_EQ(chef.role, c.chef_role);
      EXPECT_EQ(chef.avatar, "🧭");
      EXPECT_EQ(chef.model, "sonnet");
      EXPECT_FALSE(chef.reports_to);
      EXPECT_TRUE(chef.skills.empty());
      EXPECT_EQ(std::count(fixed.begin(), fixed.end(), chef.name), 0) << chef.name;
      EXPECT_NE(chef.name, ui.name);

      EXPECT_EQ(ui.id, "ui");
      EXPECT_EQ(ui.name, names::fixed("designer", c.lang));
      EXPECT_EQ(ui.role, c.designer_role);
      EXPECT_EQ(ui.avatar, "🎨");
      EXPECT_EQ(ui.model, "sonnet");
      EXPECT_EQ(ui.reports_to, "chef");
      EXPECT_EQ(ui.skills, std::vector<std::string>{"designer"});
    }
  }
}

// ---- Opening a project folder ----

TEST(WorkspaceOpen, NewFolderThenReopen) {
  TempDir dir;
  fs::create_directories(dir / "proj");
  // Opening through a link and a trailing "." shows that the path is resolved first: the name is
  // "proj", not "link" or ".", and the workspace's path is the canonical one.
  fs::create_symlink(dir / "proj", dir / "link");
  Workspace w = Workspace::open(dir / "link" / ".", "personal", "fr");

  fs::path canon = fs::canonical(dir / "proj");
  EXPECT_EQ(w.path, canon);
  EXPECT_TRUE(w.available);
  EXPECT_TRUE(w.new_team);
  EXPECT_EQ(w.name, "proj");
  EXPECT_EQ(w.account_id, "personal");
  EXPECT_TRUE(w.usage.empty());
  EXPECT_TRUE(w.agent_states.empty());
  EXPECT_FALSE(w.ui_version);
  EXPECT_EQ(w.config, (WorkspaceConfig{w.id, "proj", Policy::defaults(), std::nullopt}));
  // A first opening creates these two files and nothing more. Folders such as the inbox do not
  // exist yet.
  EXPECT_EQ(entries(canon / ".pelko"), (std::vector<std::string>{"team.json", "workspace.json"}));
  EXPECT_EQ(read_text(canon / ".pelko" / "workspace.json"),
            "{\n"
            "  \"id\": \"" + w.id + "\",\n"
            "  \"name\": \"proj\",\n"
            "  \"policy\": {\n"
            "    \"allowSudo\": false,\n"
            "    \"askBefore\": [\n"
            "      \"git push\"\n"
            "    ],\n"
            "    \"forbidden\": [],\n"
            "    \"sandbox\": true,\n"
            "    \"parallel\": 2\n"
            "  }\n"
            "}");
  ASSERT_EQ(w.team.size(), 2u);
  EXPECT_EQ(w.team[1].role, "Designer UI/UX");
  EXPECT_TRUE(w.agent("chef"));
  EXPECT_FALSE(w.agent("Chef"));

  Workspace again = Workspace::open(canon, "other", "en");
  // The id and the team come from the stored files, while the account is the caller's and is not
  // kept in the folder. The language matters only when a team has to be created.
  EXPECT_EQ(again.id, w.id);
  EXPECT_FALSE(again.new_team);
  EXPECT_EQ(again.team, w.team);  // the stored team, not a new English one
  EXPECT_EQ(again.account_id, "other");

  // The id lives in this file alone, so deleting it makes the folder a new workspace, even with
  // its team still there.
  fs::remove(canon / ".pelko" / "workspace.json");
  EXPECT_NE(Workspace::open(canon, "personal", "fr").id, w.id);
}

// The settings file is written only to keep an id; an opening leaves it as it is otherwise.
TEST(WorkspaceOpen, StoresOnlyAMissingIdAndReportsBadFiles) {
  TempDir dir;
  fs::path dot = dir / ".pelko";
  // The unknown key, the compact layout and the final line end would all be lost if the record
  // were written out again, so comparing the bytes reveals any rewrite.
  const std::string shipped = R"({"id":"w-1","name":"Appli","extra":[1,2]})"
                              "\n";
  write_text(dot / "workspace.json", shipped);
  // A broken team file must stop the opening instead of being replaced by a new team, which would
  // lose the user's own. The error names the canonical path.
  write_text(dot / "team.json", "[");
  std::string err = error_of([&] { Workspace::open(dir.path(), "personal", "fr"); });
  EXPECT_EQ(err, fs::canonical(dot / "team.json").string() + " invalide");
  EXPECT_EQ(read_text(dot / "workspace.json"), shipped);

  write_text(dot / "team.json",
             R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"m"}])");
  write_text(dot / "usage.json", R"({"ui":[1,2,3,4,5]})");
  Workspace w = Workspace::open(dir.path(), "personal", "fr");
  EXPECT_EQ(w.id, "w-1");
  EXPECT_EQ(w.team.size(), 1u);
  // The turns are the last of the five stored numbers.
  EXPECT_EQ(w.usage.at("ui").turns, 5u);
  // An invalid usage file (here an agent given twice) reads as no usage.
  write_text(dot / "usage.json", R"({"ui":[1,2,3,4,5],"ui":[1,2,3,4,5]})");
  EXPECT_TRUE(Workspace::open(dir.path(), "personal", "fr").usage.empty());

  EXPECT_EQ(read_text(dot / "workspace.json"), shipped);

  // Without an id, the one given is kept for good, with the rest as the record reads it.
  write_text(dot / "workspace.json", R"({"name":"Appli","extra":[1,2]})");
  // Completing the file goes through the record, so the unknown `extra` key disappears and the
  // layout becomes the indented one. The next opening finds the id and keeps it.
  std::string given = Workspace::open(dir.path(), "personal", "fr").id;
  WorkspaceConfig completed{given, "Appli", Policy::defaults(), std::nullopt};
  EXPECT_EQ(read_text(dot / "workspace.json"), json::pretty(completed.to_json()));
  EXPECT_EQ(Workspace::open(dir.path(), "personal", "fr").id, given);

  // A repeated key makes the settings unreadable and the opening fails, whereas a bad usage file
  // only counts as empty.
  write_text(dot / "workspace.json", R"({"name":"a","name":"b"})");
  err = error_of([&] { Workspace::open(dir.path(), "personal", "fr"); });
  EXPECT_EQ(err, fs::canonical(dot / "workspace.json").string() + " invalide");
}

// A link as ".pelko" (even one that leads nowhere, or an old folder that is one) or as a
// folder Pelko writes in it: the folder is refused before anything is written, naming the link.
TEST(WorkspaceOpen, ALinkAsTheDotFolderOrAFolderPelkoWritesIsRefused) {
  for (const char* entry : {".pelko", ".brenhold", ".pelko/guard", ".pelko/inbox", ".pelko/memory",
                            ".pelko/memory/cr", ".pelko/ui", ".pelko/ui-versions"}) {
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    // The temporary folder is resolved first because the error shows a resolved path, which would
    // differ if the system's temporary folder were itself reached through a link. The project does
    // not exist yet, so its parent is resolved instead.
    fs::path project = fs::canonical(dir.path()) / "p";
    fs::create_directories((project / entry).parent_path());
    // The dangling target covers a trap: `exists` follows links and would say that nothing is
    // there, so the check has to look at the link itself.
    fs::path target = std::string(entry) == ".pelko" ? dir / "nowhere" : dir / "elsewhere";
    fs::create_symlink(target, project / entry);
    // A link under the old folder's name is reported under the new name.
    fs::path named = project / (std::string(entry) == ".brenhold" ? ".pelko" : entry);
    EXPECT_EQ(error_of([&] { Workspace::open(project, "personal", "fr"); }),
              named.string() + " est un lien symbolique")
        << entry;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << entry;
    EXPECT_FALSE(fs::exists(dir / "nowhere")) << entry;
  }
}

TEST(WorkspaceOpen, Errors) {
  TempDir dir;
  write_text(dir / "file", "x");
  // The ".." stays in the expected message: the path is shown as the caller gave it, since a
  // missing folder has no canonical form.
  fs::path missing = dir / "nope" / ".." / "x";
  try {
    Workspace::open(missing, "personal", "fr");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "dossier introuvable : " + missing.string());
    EXPECT_EQ(e.chain().size(), 2u);  // the system's error as the cause
  }
  EXPECT_EQ(error_of([&] { Workspace::open(dir / "file", "personal", "fr"); }),
            fs::canonical(dir / "file").string() + " n'est pas un dossier");
}

TEST(WorkspaceOpen, MovesTheOldFolder) {
  TempDir dir;
  write_text(dir / "a" / ".brenhold" / "team.json",
             R"([{"id":"chef","name":"Léa","role":"r","avatar":"a","model":"m"}])");
  write_text(dir / "a" / ".brenhold" / "memory" / "decisions.md", "keep");
  Workspace w = Workspace::open(dir / "a", "personal", "fr");
  // The team file came along with the old folder, so no new team was made. The nested memory file
  // shows that the whole tree moved.
  EXPECT_FALSE(w.new_team);
  EXPECT_FALSE(fs::exists(dir / "a" / ".brenhold"));
  EXPECT_EQ(w.team.at(0).name, "Léa");
  EXPECT_EQ(read_text(dir / "a" / ".pelko" / "memory" / "decisions.md"), "keep");

  // With both folders the old one is left alone.
  write_text(dir / "b" / ".brenhold" / "team.json", "[]");
  // Even an empty new folder blocks the move. The old team is then not read, so a new one is
  // created.
  fs::create_directories(dir / "b" / ".pelko");
  Workspace b = Workspace::open(dir / "b", "personal", "fr");
  EXPECT_TRUE(b.new_team);
  EXPECT_TRUE(fs::exists(dir / "b" / ".brenhold" / "team.json"));
}

// ---- History ----

TEST(WorkspaceHistory, LastEventsReadFromTheEnd) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir.path());
  EXPECT_TRUE(w.load_history(500).empty());  // no file

  fs::create_directories(w.dot_dir());
  std::string text;
  // There are 601 valid events in all. Multiples of 7 end in CRLF, and the broken and empty lines
  // sit after event 300, well inside the part that will be read.
  for (std::uint64_t id = 1; id <= 600; ++id) {
    // A line far longer than one read block, a broken line, an empty one and CRLF ends.
    std::string body = id == 450 ? std::string(200 * 1024, 'x') : "bonjour";
    text += chat(id, body).to_line() + (id % 7 == 0 ? "\r\n" : "\n");
    if (id == 300) text += "{\"id\":broken\n\n";
  }
  text += chat(601).to_line();  // no final line end
  write_text(w.dot_dir() / "history.jsonl", text);

  auto events = w.load_history(500);
  ASSERT_EQ(events.size(), 500u);
  // 601 events less the last 500 leaves 101, so the first one returned is 102. The broken and
  // empty lines must not use up places, or the window would start later.
  EXPECT_EQ(events.front().id, 102u);
  EXPECT_EQ(events.back().id, 601u);
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].id, 102 + i);
  // Ids run on from 102, so event 450 is at index 348. Its 200 KiB text must be put together from
  // several blocks without loss.
  EXPECT_EQ(events[450 - 102], chat(450, std::string(200 * 1024, 'x')));
  EXPECT_EQ(w.load_history(10000).size(), 601u);

  // Appending to a file whose last line has no end starts a new line first.
  w.append_history(chat(602));
  w.append_history(chat(603));
  auto last = w.load_history(3);
  // Event 601 is the one whose line had no end. Had 602 been added straight after it, both would
  // sit on one broken line and neither could be read.
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0], chat(601));
  EXPECT_EQ(last[1], chat(602));
  EXPECT_EQ(last[2], chat(603));
}

TEST(WorkspaceHistory, OnlyTheTailIsRead) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir.path());
  fs::create_directories(w.dot_dir());
  fs::path file = w.dot_dir() / "history.jsonl";
  // A sparse 64 GiB hole before the events: reading the whole file could not finish.
  write_text(file, "");
  fs::resize_file(file, std::uint64_t{64} << 30);
  std::string tail;
  // The line end goes before each event, so the first one closes the hole's endless line of zero
  // bytes and event 1 starts a line of its own.
  for (std::uint64_t id = 1; id <= 20; ++id) tail += "\n" + chat(id).to_line();
  std::ofstream(file, std::ios::app | std::ios::binary) << tail;

  // Exactly as many events are asked for as exist, so the reader can stop at the hole. Asking for
  // more would send it back through the 64 GiB.
  auto events = w.load_history(20);
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events.front().id, 1u);
  EXPECT_EQ(events.back().id, 20u);
}

// ---- Sessions ----

// A session id of the CLI's form, numbered.
std::string session_id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

TEST(WorkspaceSessions, OrderRemovalAndInvalidFile) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir.path());
  fs::create_directories(w.dot_dir());
  fs::path file = w.dot_dir() / "sessions.json";
  const std::string a = session_id(0xa), b = session_id(0xb), c = session_id(0xc);

  // Removing an agent that was never saved is not an error, and still creates the file with an
  // empty object.
  w.save_session("a", std::nullopt);
  EXPECT_EQ(read_text(file), "{}");
  w.save_session("b", b);
  w.save_session("a", a);
  // "b" was saved first, but the file lists agents in key order.
  EXPECT_EQ(read_text(file), "{\n  \"a\": \"" + a + "\",\n  \"b\": \"" + b + "\"\n}");
  w.save_session("b", std::nullopt);
  EXPECT_EQ(w.sessions(), (SessionMap{{"a", a}}));

  write_text(file, R"({"a":")" + a + R"(","b":2})");
  EXPECT_TRUE(w.sessions().empty());
  // One value that is not a string makes the whole file read as empty. The next save starts from
  // that empty map, so the entry for "a" is gone afterwards.
  w.save_session("c", c);
  EXPECT_EQ(w.sessions(), (SessionMap{{"c", c}}));
}

// The saved id goes onto the CLI's command line: only the CLI's own form is read back.
TEST(WorkspaceSessions, OnlySessionIdsOfTheCliFormAreRead) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir.path());
  write_text(w.dot_dir() / "sessions.json",
             R"({"chef":"--dangerously-skip-permissions",)"
             R"("ui":"3F0C2A4E-1111-4222-8333-444455556666",)"
             R"("dev":"3f0c2a4e-1111-4222-8333-44445555666",)"
             R"("qa":"3f0c2a4e-1111-4222-8333-44445555666g",)"
             R"("ops":"3f0c2a4e+1111-4222-8333-444455556666"})");
  // A string of the wrong form drops only its own entry. Upper-case hex digits are accepted, while
  // "dev" is one digit short, "qa" ends in a letter that is not hex, and "ops" has a plus where a
  // dash belongs.
  EXPECT_EQ(w.sessions(), (SessionMap{{"ui", "3F0C2A4E-1111-4222-8333-444455556666"}}));
}

TEST(WorkspaceSessions, ConcurrentSavesLoseNothing) {
  TempDir dir;
  fs::create_directories(dir / ".pelko");
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each session task works on its own copy, reaching the folder by another spelling.
    Workspace copy = Workspace::unavailable("w1", "personal", t % 2 ? dir.path() : dir / "." / "");
    // The workspace is captured by value, so the threads share no object. Whatever keeps saves
    // apart must therefore depend on the file they reach, not on the Workspace or on how its path
    // is spelled.
    threads.emplace_back([copy, t] {
      for (int i = 0; i < kEach; ++i)
        copy.save_session(fmt::format("agent-{}-{}", t, i), session_id(i));
    });
  }
  for (auto& th : threads) th.join();
  // The 8 threads save 25 different agents each, so 200 entries must remain. A save that read the
  // map before another's write and wrote after it would drop an entry and lower the count.
  EXPECT_EQ(Workspace::unavailable("w1", "personal", dir.path()).sessions().size(),
            std::size_t{kThreads * kEach});
}

// ---- Uploads ----

TEST(WorkspaceUploads, Names) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir.path());
  // Only the last component of a name is kept, and "fichier" stands in when none is left. Letters
  // and digits of any script stay, as do dots, dashes and underscores. Each other character
  // becomes one underscore, however many bytes it takes: the control character, ";", "$" and the
  // emoji give four.
  struct Case {
    std::string name;
    std::string stored;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"dossier/sous/l'été 2024.txt", "l_été_2024.txt"},
      {"", "fichier"},
      {"a/..", "fichier"},
      {".", "fichier"},
      {"rapport/", "rapport"},
      {"数据٣Ⅻ²-v1_x.tar.gz", "数据٣Ⅻ²-v1_x.tar.gz"},
      {"a\tb\x01;$💥.md", "a_b____.md"},
  };
  // Several names filter alike and may meet in one millisecond: a counter may follow it.
  for (const auto& c : cases) {
    std::string rel = w.save_upload(c.name, "bytes of " + c.name);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rel, m, std::regex(R"(\.pelko/inbox/[0-9]+-(?:[0-9]+-)?(.*))")))
        << rel;
    EXPECT_EQ(m[1].str(), c.stored) << c.name;
    EXPECT_EQ(read_text(dir / rel), "bytes of " + c.name);
  }
  // Three of the names end up as "fichier", so a file for each case proves that no upload
  // overwrote another.
  EXPECT_EQ(entries(w.dot_dir() / "inbox").size(), std::size(cases));
}

TEST(WorkspaceUploads, SameNameSameMillisecondKeepsBoth) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir.path());
  fs::path inbox = w.dot_dir() / "inbox";
  fs::create_directories(inbox);
  // Take every name the next two seconds could give, so the upload must step aside.
  std::uint64_t start = now_ms();
  // The two seconds run from `start`, so making these 2000 files uses up part of them. The upload
  // has to come before they end, or it finds a free name and gets no counter.
  for (std::uint64_t t = start; t < start + 2000; ++t)
    write_text(inbox / fmt::format("{}-a.txt", t), "");
  std::string rel = w.save_upload("a.txt", "second");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rel, m, std::regex(R"(\.pelko/inbox/([0-9]+)-1-a\.txt)"))) << rel;
  EXPECT_EQ(read_text(dir / rel), "second");
  EXPECT_EQ(read_text(inbox / (m[1].str() + "-a.txt")), "");
  std::string third = w.save_upload("a.txt", "third");
  // The third upload may fall in the same millisecond or a later one, so its counter is not known.
  // Only a name of its own can be required.
  EXPECT_NE(third, rel);
  EXPECT_EQ(read_text(dir / third), "third");
}

// ---- Links planted in the dot-folder ----

TEST(WorkspaceLinks, WritesNeverFollowAPlantedLink) {
  TempDir dir;
  Workspace w = Workspace::unavailable("w1", "personal", dir / "proj");
  fs::create_directories(w.dot_dir());
  write_text(dir / "outside", "untouched");
  struct Case {
    const char* entry;
    bool fails;  // appends refuse the link; whole-file writes replace it
    bool kept;   // the link stays: the settings and the team stay in memory instead
    // Kept as a function so that the same writes can run twice, first with the entry itself a
    // link, then with the whole dot-folder as one.
    std::function<void()> write;
  } cases[] = {
      {"history.jsonl", true, true, [&] { w.append_history(chat(1)); }},
      {"inbox", true, true, [&] { w.save_upload("x", "data"); }},
      {"sessions.json", false, false, [&] { w.save_session("a", "s"); }},
      {"usage.json", false, false, [&] { w.save_usage(); }},
      {"team.json", false, true, [&] { w.save_team(); }},
      {"workspace.json", false, true, [&] { w.save_config(); }},
  };
  fs::create_directories(dir / "elsewhere");
  for (const auto& c : cases) {
    fs::path link = w.dot_dir() / c.entry;
    // The inbox link needs a real folder behind it. Pointing it at a file would make the upload
    // fail for another reason and hide whether the link was noticed.
    fs::create_symlink(std::string(c.entry) == "inbox" ? dir / "elsewhere" : dir / "outside", link);
    EXPECT_EQ(error_of(c.write) != "no error", c.fails) << c.entry;
    EXPECT_EQ(fs::is_symlink(link), c.kept) << c.entry;
  }
  EXPECT_EQ(read_text(dir / "outside"), "untouched");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // ".pelko" itself a link (a pull may bring one while the project is open): no write at all.
  fs::remove_all(w.dot_dir());
  fs::create_symlink(dir / "elsewhere", w.dot_dir());
  // Now all the writes must fail with the same message, including the four that raised no error
  // above. A check on the last file alone would miss a link higher up in the path.
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.write), w.dot_dir().string() + " est un lien symbolique") << c.entry;
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}
