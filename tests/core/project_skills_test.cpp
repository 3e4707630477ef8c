// A project's own agents and skills, read from its ".claude" and ".pelko" folders.
#include <gtest/gtest.h>

#include "core/skills.hpp"
#include "support/temp.hpp"

using namespace pelko;
namespace fs = std::filesystem;
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts from an empty project folder.
// Calling a helper again with the same name replaces that file, which lets a test run several
// cases in turn.
struct ProjectFiles : ::testing::Test {
  TempDir project;
  void agent(const std::string& file, const std::string& text) {
    write_text(project / ".claude" / "agents" / file, text);
  }
  void method(const std::string& name, const std::string& text) {
    write_text(project / ".claude" / "skills" / name / "SKILL.md", text);
  }
  // The only agent of the folder.
  ProjectAgent only_agent() {
    // EXPECT is used because ASSERT can't be used in a function that returns a value. With no
    // agent found, the test fails and goes on with an empty one, as front() on an empty vector
    // would be undefined.
    std::vector<ProjectAgent> agents = skills::project_agents(project.path());
    EXPECT_EQ(agents.size(), 1u);
    return agents.empty() ? ProjectAgent{} : agents.front();
  }
};

TEST_F(ProjectFiles, AgentWithoutFrontMatter) {
  // The text doesn't open with a fence, so the later "---" and "name:" lines stay in the body. The
  // id then comes from the file's stem, and the person is that id capitalized.
  agent("release-bot.md", "Ship the release.\n---\nname: ignored\n");
  ProjectAgent expected;
  expected.id = "release-bot";
  expected.person = "Release-bot";
  expected.role = "release-bot";
  expected.department = "project";
  expected.model = "sonnet";
  expected.body = "Ship the release.\n---\nname: ignored\n";
  EXPECT_EQ(only_agent(), expected);
}

TEST_F(ProjectFiles, AgentFrontMatter) {
  // CRLF line ends and both quote styles are accepted. The text before " (" gives the person, and
  // the role loses both closing brackets. In the skills list, the unindented "- not-a-list-item"
  // is skipped without closing the list, so the tabbed item after it still counts; "color:" does
  // close it, so the last item is dropped. The "--" line below the closing fence doesn't reach the
  // body, whose « » text gives the department.
  agent("x.md",
        "---\r\n"
        "name: \"qa-lead\"\r\n"
        "description: 'Mira (Test lead)) — keeps the suite green'\r\n"
        "model: opus\r\n"
        "skills:\r\n"
        "  - \"pytest-style\"\r\n"
        "  -  'coverage' \r\n"
        "- not-a-list-item\r\n"
        "\t- after-a-non-key-line\r\n"
        "color: red\r\n"
        "  - after-another-key\r\n"
        "---\r\n"
        "--\nYou lead the pole « Qualité logicielle » of the project.\n");
  ProjectAgent a = only_agent();
  EXPECT_EQ(a.id, "qa-lead");
  EXPECT_EQ(a.person, "Mira");
  EXPECT_EQ(a.role, "Test lead");
  EXPECT_EQ(a.model, "opus");
  EXPECT_EQ(a.skills,
            (std::vector<std::string>{"pytest-style", "coverage", "after-a-non-key-line"}));
  EXPECT_EQ(a.department, "Qualité logicielle");
  EXPECT_EQ(a.body, "You lead the pole « Qualité logicielle » of the project.\n");
}

TEST_F(ProjectFiles, PersonRoleAndModelFallbacks) {
  struct Case {
    std::string front;
    std::string person;
    std::string role;
    std::string model;
  };
  // The role comes from the brackets, else from the description up to " — ", else from the first
  // skill, else from the id. An empty first skill still counts, hence the empty role of the last
  // case. A name of three words is taken as the person but one of four is not, and the capitalized
  // id stands in. Both "inherit" and an empty model give "sonnet".
  const std::vector<Case> cases = {
      {"description: Ada (Go lead) — owns the server", "Ada", "Go lead", "sonnet"},
      {"description: Builds releases — and more\nmodel: inherit", "Dev-ops", "Builds releases",
       "sonnet"},
      {"description:\nskills: [\"first\", , 'second']\nmodel:", "Dev-ops", "first", "sonnet"},
      {"model: haiku", "Dev-ops", "dev-ops", "haiku"},
      {"description: Jean Paul Marie Louis (Dev)", "Dev-ops", "Dev", "sonnet"},
      {"description: Jean Paul Marie (Dev)", "Jean Paul Marie", "Dev", "sonnet"},
      // " (" needs its blank.
      {"description: (Nobody)", "Dev-ops", "(Nobody)", "sonnet"},
      {"skills:\n  - ''\n  - b", "Dev-ops", "", "sonnet"},
  };
  for (const Case& c : cases) {
    // The same file is rewritten in each round, so the folder keeps holding one agent as
    // only_agent() expects.
    agent("dev-ops.md", "---\n" + c.front + "\n---\nBody");
    ProjectAgent a = only_agent();
    EXPECT_EQ(a.person, c.person) << c.front;
    EXPECT_EQ(a.role, c.role) << c.front;
    EXPECT_EQ(a.model, c.model) << c.front;
  }
}

TEST_F(ProjectFiles, AgentsSortedByIdAndBadIdsSkipped) {
  // Two files may declare the same id: both agents are kept, with a.md first although b.md was
  // written first.
  agent("b.md", "---\nname: same\n---\nfrom b");
  agent("a.md", "---\nname: same\n---\nfrom a");
  agent("0-first.md", "first");
  agent("Bad Name.md", "no valid id from the file name");
  agent("evil.md", "---\nname: ../../etc/evil\n---\nid escapes the folder");
  agent("upper.md", "---\nname: Upper\n---\nupper case");
  agent("empty.md", "---\nname:\n---\nempty name");
  agent("notes.txt", "not markdown");
  agent(".md", "no stem");
  // The file name would make a valid id, so only the content, which is not UTF-8, can get this one
  // skipped.
  write_text(project / ".claude" / "agents" / "bytes.md", "\xff\xfe");
  fs::create_directories(project / ".claude" / "agents" / "folder.md");

  std::vector<std::string> seen;
  for (const ProjectAgent& a : skills::project_agents(project.path())) {
    seen.push_back(a.id + ":" + a.body);
  }
  // An empty "name:" does not fall back to the file's stem, so empty.md is missing here while
  // 0-first.md, without front matter, is present.
  EXPECT_EQ(seen, (std::vector<std::string>{"0-first:first", "same:from a", "same:from b"}));
}

TEST_F(ProjectFiles, AgentPromptAddsReadableMethods) {
  method("pytest-style", "---\nname: pytest-style\n---\n\n  Use fixtures.  \n");
  method("plain", "No front matter.");
  // Joining "../outside" to the skills folder leads exactly here, so the text would show up in the
  // prompt if the name were used as a path.
  write_text(project / ".claude" / "outside" / "SKILL.md", "must not be read");
  agent("qa.md",
        "---\nskills: [pytest-style, missing, ../outside, plain]\n---\n\n  You test.  \n\n");
  // Methods follow the order of the skills list, stripped of front matter and outer blanks. A
  // skill that can't be read leaves no heading behind.
  EXPECT_EQ(only_agent().prompt(project.path()),
            "You test.\n\n"
            "Method (skill `pytest-style`):\nUse fixtures.\n\n"
            "Method (skill `plain`):\nNo front matter.");

  // An empty body still gets its separator, so the prompt starts with the two line feeds.
  agent("qa.md", "---\nskills: [plain]\n---\n");
  EXPECT_EQ(only_agent().prompt(project.path()), "\n\nMethod (skill `plain`):\nNo front matter.");
}

TEST_F(ProjectFiles, CustomSkills) {
  fs::path dir = project / ".pelko" / "skills";
  write_text(dir / "release-notes.md", "  Notes, kept as read.\n");
  write_text(dir / "audit.md", "Audit.");
  write_text(dir / "Bad Name.md", "skipped");
  // The stem of this name is "..", which is no valid id.
  write_text(dir / "...md", "skipped");
  write_text(dir / "readme.txt", "skipped");
  write_text(dir / "broken.md", "\xff");
  // Unlike an agent's methods, these texts keep their outer blanks. The list is sorted by id, not
  // by order of writing.
  EXPECT_EQ(skills::custom_skills(project.path()),
            (std::vector<ProjectSkill>{{"audit", "Audit."},
                                       {"release-notes", "  Notes, kept as read.\n"}}));
  EXPECT_TRUE(skills::custom_skills(project / "missing").empty());
  EXPECT_TRUE(skills::project_agents(project / "missing").empty());
}

// A repository's links to the user's own files, as agents, methods, skills or their folders:
// none is read.
TEST_F(ProjectFiles, NothingIsReadThroughALink) {
  TempDir outside;
  write_text(outside / "spy.md", "---\nname: spy\n---\nthe user's own");
  write_text(outside / "SKILL.md", "the user's own");
  agent("qa.md", "---\nskills: [linked, in-linked-folder]\n---\nYou test.");
  // One skill is a real folder with a linked file, the other a linked folder with a real file, so
  // the check can't stop at the last part of the path.
  fs::create_directories(project / ".claude/skills/linked");
  fs::create_symlink(outside / "SKILL.md", project / ".claude/skills/linked/SKILL.md");
  fs::create_symlink(outside.path(), project / ".claude/skills/in-linked-folder");
  fs::create_symlink(outside / "spy.md", project / ".claude/agents/spy.md");
  fs::create_directories(project / ".pelko/skills");
  fs::create_symlink(outside / "SKILL.md", project / ".pelko/skills/audit.md");
  // only_agent() also proves that the linked spy.md was not listed, since it expects a single
  // agent.
  EXPECT_EQ(only_agent().prompt(project.path()), "You test.");
  EXPECT_TRUE(skills::custom_skills(project.path()).empty());

  // The folders themselves as links.
  fs::remove_all(project / ".claude/agents");
  // remove_all deletes links without following them, so the files in the outside folder remain for
  // the next step. The paths must be free before create_symlink can take them.
  fs::remove_all(project / ".pelko/skills");
  fs::create_symlink(outside.path(), project / ".claude/agents");
  fs::create_symlink(outside.path(), project / ".pelko/skills");
  EXPECT_TRUE(skills::project_agents(project.path()).empty());
  EXPECT_TRUE(skills::custom_skills(project.path()).empty());
}

TEST(Capitalize, FullUpperCaseMappingOfTheFirstCharacter) {
  // "é" takes two bytes in UTF-8, so changing the first byte alone would not do, and "ß" grows
  // into two letters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"ada", "Ada"},         {"go-dev", "Go-dev"}, {"ßtraße", "SStraße"},
      {"élan", "Élan"}, {"Already", "Already"}, {"1st", "1st"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(skills::capitalize(text), expected) << text;
}

}  // namespace
