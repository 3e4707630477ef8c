// The real window with its whole web interface, used as a person uses it: a project added
// through the native folder dialog, its team, a conversation with the project manager whose
// answer streams in, a ticket that moves on the board, and a paired phone that hears the same
// events. The agents are the scripted stand-in; each test has a loopback-only network.
#include <gtest/gtest.h>

#include "support/desktop/phone.hpp"
#include "support/desktop/window_rig.hpp"
#include "support/netns.hpp"

using namespace pelko::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEnter = "\xee\x80\x87";  // WebDriver's Enter key, U+E007

// The starts of the stand-in that played the session of Pelko's member `agent`.
std::vector<int> starts_of(const FakeClaude& claude, const std::string& agent) {
  std::vector<int> found;
  for (int n = 1; n <= claude.starts(); ++n) {
    for (const auto& a : claude.argv(n))
      if (a.find("/guard/" + agent + ".json") != std::string::npos) {
        found.push_back(n);
        break;
      }
  }
  return found;
}

// Everything the member's sessions read on their input.
std::string input_of(const FakeClaude& claude, const std::string& agent) {
  std::string all;
  for (int n : starts_of(claude, agent))
    for (const auto& line : claude.stdin_lines(n)) all += line + "\n";
  return all;
}

TurnShape shape(const std::string& message_id) {
  TurnShape s;
  s.message_id = message_id;
  return s;
}

// What the member's calls of the tool endpoint got back, for failure messages.
std::string tool_replies(const FakeClaude& claude, const std::string& agent) {
  std::string all;
  for (int n : starts_of(claude, agent)) {
    fs::path file = claude.recording().folder(n) / "mcp";
    if (fs::exists(file)) all += read_text(file);
  }
  return all;
}

// The project manager answers with a streamed text, piece by piece, with pauses between the
// pieces so that the page draws each one.
Turn streamed_turn(const std::vector<std::string>& pieces, const std::string& id) {
  std::string whole;
  Turn turn{step::emit(line::message_start(id))};
  for (const auto& piece : pieces) {
    turn.then(step::emit(line::text_delta(piece))).then(step::sleep_ms(300));
    whole += piece;
  }
  return turn.then(step::emit(line::assistant(id, json::array({line::text_block(whole)}))))
      .then(step::emit(line::result(std::nullopt, {}, whole)));
}

const std::vector<std::string> kAnswer = {"Je propose ", "<img src=x onerror=\"window.pwned = 1\">",
                                          " une page d'accueil."};
const json kPlan = {{"title", "Page d'accueil"}, {"brief", "Write the home page."}, {"assignee", "Ada"},
                    {"estimate", 30}};

// The project manager discovers the project, answers the first message in pieces, hires Ada
// and plans her ticket on the second, starts it on the third.
ClaudeScript chef_script() {
  ClaudeScript chef;
  chef.answer("Je découvre le projet.")
      .turn(streamed_turn(kAnswer, "msg_answer"))
      .turn(Turn{step::call_tool("hire", {{"skill", "go-dev"}, {"name", "Ada"}}),
                 step::call_tool("plan", kPlan)}
                .then(text_turn("C'est planifié.", shape("msg_plan"))))
      .turn(Turn{step::call_tool("start", {{"task", "T-1"}})}
                .then(text_turn("C'est parti.", shape("msg_start"))));
  return chef;
}

// ... and, on a fourth message, asks the user's leave to push.
Turn asking_turn() {
  return Turn{step::call_tool("approve", {{"tool_name", "Bash"}, {"input", {{"command", "git push"}}}})}
      .then(text_turn("C'est poussé.", shape("msg_push")));
}

// Everyone else (Ada) works until stopped.
ClaudeScript busy_script() { return ClaudeScript().default_turn(Turn{step::wait_interrupt()}); }

// Records what the page drew: each text of the streamed draft, and the column of ticket T-1
// each time the board changes.
constexpr const char* kWatch = R"(
  window.seen = {drafts: [], columns: []};
  const note = (list, value) => { if (value !== undefined && list[list.length - 1] !== value) list.push(value); };
  new MutationObserver(() => {
    const draft = document.querySelector('#messages .msg.draft');
    if (draft) note(seen.drafts, draft.querySelector('.when').textContent + '|' + draft.querySelector('.body').textContent);
    const card = [...document.querySelectorAll('#point .ticket')].find((c) => c.querySelector('.key').textContent === 'T-1');
    if (card) note(seen.columns, card.closest('.column').querySelector('h3').firstChild.textContent);
  }).observe(document.body, {subtree: true, childList: true, characterData: true});
  return null;)";

// A message typed into "Discussion" and sent with Enter, as the user sends one.
void say(WindowRig& rig, const std::string& text) {
  rig.driver().click(".tab[data-tab=chat]");
  rig.driver().type("#input", text + kEnter);
}

// The link in the pairing dialog's code, read as a phone's camera would: the picture drawn,
// then decoded.
std::string scan_code(WindowRig& rig) {
  fs::path dir = rig.desktop().root();
  write_text(dir / "qr.svg", rig.page("return document.querySelector('#qr svg').outerHTML").get<std::string>());
  Child read({"sh", "-c",
              "rsvg-convert -w 600 -b white \"$1/qr.svg\" > \"$1/qr.png\" && zbarimg -q --raw \"$1/qr.png\" > \"$1/qr.txt\"",
              "sh", dir.string()},
             {}, dir / "zbar.log");
  if (read.wait() != 0) return "";
  std::string printed = read_text(dir / "qr.txt");
  return printed.substr(0, printed.find('\n'));
}

class WindowProjectTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = network_isolation_missing()) GTEST_SKIP() << *missing;
  }

  // The workspace added with the command behind "+ Dossier", then chosen in the sidebar, and
  // the project manager's answer to its discovery brief shown.
  void add_project(WindowRig& rig, const fs::path& folder) {
    json id = rig.invoke("add_workspace", {{"path", folder.string()}, {"accountId", "personal"}});
    ASSERT_TRUE(id.is_string()) << id;
    ASSERT_TRUE(rig.until("document.querySelector('#projects .project')")) << rig.log();
    rig.driver().click("#projects .project");
    rig.driver().click(".tab[data-tab=chat]");
    ASSERT_TRUE(rig.until("document.getElementById('messages').textContent.includes('Je découvre le projet.')"))
        << rig.page("return document.getElementById('messages').textContent") << rig.log();
  }

  bool onboarded(WindowRig& rig) {
    return eventually([&] { return input_of(rig.claude(), "chef").find("[Pelko]") != std::string::npos; });
  }
};

TEST_F(WindowProjectTest, FolderDialogAddsTheProjectWithItsTeamAndARestartKeepsTheView) {
  WindowRig rig;
  fs::path project = rig.folder("atelier");
  rig.start();
  rig.driver().click("#add-folder");
  rig.choose_folder("Ajouter un dossier de projet", project);

  ASSERT_TRUE(rig.until("document.querySelector('#projects .project.active .name')?.textContent === 'atelier'"))
      << rig.page("return document.getElementById('projects').textContent") << rig.log();
  EXPECT_EQ(rig.page("return document.getElementById('ws-path').textContent"), project.string());

  rig.driver().click(".tab[data-tab=team]");
  const std::string roles = "[...document.querySelectorAll('#org .agent .role')].map((e) => e.textContent)";
  ASSERT_TRUE(rig.until(roles + ".length === 2")) << rig.page("return " + roles);
  json team = rig.page(R"(
    const ws = selected();
    const shown = [...document.querySelectorAll('#org .agent')].map((card) =>
      [card.querySelector('.name').textContent, card.querySelector('.role').textContent]);
    return {shown, members: ws.team.map((m) => [m.name, m.role])};)");
  EXPECT_EQ(team["shown"], team["members"]);
  EXPECT_EQ(team["shown"][0][1], "Cheffe de projet");
  EXPECT_EQ(team["shown"][1][1], "Designer UI/UX");

  // The project manager got the discovery brief of a new project.
  EXPECT_TRUE(onboarded(rig)) << input_of(rig.claude(), "chef");

  rig.restart();
  EXPECT_TRUE(rig.until("document.querySelector('#projects .project.active .name')?.textContent === 'atelier'"
                        " && document.querySelector('.tab.active')?.dataset.tab === 'team'"
                        " && document.querySelectorAll('#org .agent').length === 2"))
      << rig.page("return [localStorage.getItem('tab'), localStorage.getItem('selectedWorkspace')]");
}

TEST_F(WindowProjectTest, AnswerStreamsInAndTheTicketMovesOnTheBoard) {
  WindowRig rig(busy_script());
  rig.claude().for_agent("chef", chef_script());
  rig.start();
  ASSERT_NO_FATAL_FAILURE(add_project(rig, rig.folder("atelier")));
  rig.page(kWatch);

  say(rig, "Bonjour, que proposes-tu ?");
  std::string whole = kAnswer[0] + kAnswer[1] + kAnswer[2];
  ASSERT_TRUE(rig.until("[...document.querySelectorAll('#messages .msg:not(.draft):not(.user) .body')]"
                        ".some((b) => b.textContent === arguments[0])", json::array({whole})))
      << rig.page("return document.getElementById('messages').textContent");
  json shown = rig.page(R"(
    return {user: [...document.querySelectorAll('#messages .msg.user .body')].map((b) => b.textContent),
            drafts: seen.drafts, left: document.querySelectorAll('#messages .msg.draft').length,
            images: document.querySelectorAll('#messages img').length, pwned: window.pwned === 1};)");
  EXPECT_EQ(shown["user"], json::array({"Bonjour, que proposes-tu ?"}));
  // The draft grew piece by piece under "écrit…", then gave way to the message.
  EXPECT_EQ(shown["drafts"], json::array({"écrit…|" + kAnswer[0], "écrit…|" + kAnswer[0] + kAnswer[1],
                                          "écrit…|" + whole}));
  EXPECT_EQ(shown["left"], 0);
  EXPECT_EQ(shown["images"], 0);
  EXPECT_EQ(shown["pwned"], false);
  EXPECT_NE(input_of(rig.claude(), "chef").find("Bonjour, que proposes-tu ?"), std::string::npos);

  // "plan": the card waits under "À faire".
  say(rig, "Planifie-la.");
  rig.driver().click(".tab[data-tab=point]");
  ASSERT_TRUE(rig.until("seen.columns.length > 0"))
      << rig.page("return document.getElementById('point').textContent") << tool_replies(rig.claude(), "chef")
      << rig.log();
  // "start": it moves to "En cours", and Ada works in "En ce moment".
  say(rig, "Lance-la.");
  rig.driver().click(".tab[data-tab=point]");
  ASSERT_TRUE(rig.until("seen.columns.includes('En cours')")) << rig.page("return seen.columns");
  EXPECT_EQ(rig.page("return seen.columns"), json::array({"À faire", "En cours"}));
  EXPECT_TRUE(rig.until("[...document.querySelectorAll('#now .now-item')].some((i) =>"
                        " i.querySelector('.name').textContent === 'Ada'"
                        " && i.querySelector('.ticket-ref')?.textContent === \"T-1 Page d'accueil\")"))
      << rig.page("return document.getElementById('now').textContent");
}

TEST_F(WindowProjectTest, PairedPhoneHearsWhatTheWindowShows) {
  WindowRig rig(busy_script());
  rig.claude().for_agent("chef", chef_script().turn(asking_turn()));
  rig.start();
  ASSERT_NO_FATAL_FAILURE(add_project(rig, rig.folder("atelier")));

  // The phone scans the code of the open pairing dialog, pairs and says hello; the dialog
  // then lists it and shows a new code.
  rig.driver().click("#show-pairing");
  ASSERT_TRUE(rig.until("!document.getElementById('pairing').classList.contains('hidden')"))
      << rig.invoke("get_qr").dump();
  std::string link = scan_code(rig);
  EXPECT_EQ(link, rig.invoke("get_state").value("pairingUri", ""));
  ASSERT_EQ(link.rfind("pelko://pair?v=1&", 0), 0u) << link;
  Phone phone(rig.desktop().root(), link, "Pixel de test");
  ASSERT_NE(phone.device(), "") << phone.log();
  EXPECT_TRUE(rig.until("[...document.querySelectorAll('#devices li')].some((li) => li.textContent.startsWith('Pixel de test'))"))
      << rig.page("return document.getElementById('devices').textContent");
  auto token_of = [](const std::string& uri) { return uri.substr(uri.find("&token=") + 7, 64); };
  std::string fresh;
  EXPECT_TRUE(eventually([&] {
    fresh = scan_code(rig);
    return token_of(fresh) != token_of(link);
  })) << fresh;
  EXPECT_EQ(fresh, rig.invoke("get_state").value("pairingUri", ""));
  rig.driver().click("#close-pairing");

  say(rig, "Bonjour, que proposes-tu ?");
  say(rig, "Planifie-la.");
  say(rig, "Lance-la.");
  auto tickets = [](const Phone& p) {
    std::vector<std::string> statuses;
    for (const auto& e : p.heard("event", "task.updated")) statuses.push_back(e["task"].value("status", ""));
    return statuses;
  };
  ASSERT_TRUE(phone.hears([&](const Phone& p) { return tickets(p).size() >= 2; })) << phone.log();
  EXPECT_EQ(tickets(phone), (std::vector<std::string>{"todo", "inProgress"}));

  // The same stored events as the window's log of the project, and the answer's pieces.
  const std::string window_ids = R"(
    return logOf(selectedId).filter((e) => e.kind === arguments[0]).map((e) => e.id);)";
  for (const char* kind : {"chat.message", "task.updated"}) {
    std::vector<json> phone_ids;
    for (const auto& e : phone.heard("event", kind)) phone_ids.push_back(e["id"]);
    json shown = rig.page(window_ids, json::array({kind}));
    // The window's log also holds what came before the phone paired.
    ASSERT_GE(shown.size(), phone_ids.size());
    EXPECT_EQ(json(phone_ids), json(std::vector<json>(shown.end() - phone_ids.size(), shown.end()))) << kind;
  }
  std::string streamed, answer_stream;
  for (const auto& e : phone.heard("event", "chat.message"))
    if (e.value("text", "") == kAnswer[0] + kAnswer[1] + kAnswer[2]) answer_stream = e.value("streamId", "");
  for (const auto& d : phone.heard("live", "chat.delta"))
    if (d.value("streamId", "") == answer_stream) streamed += d.value("text", "");
  EXPECT_EQ(streamed, kAnswer[0] + kAnswer[1] + kAnswer[2]) << phone.log();

  // A request for leave: the phone hears it, the window shows it; "Autoriser" answers it.
  say(rig, "Pousse le code.");
  ASSERT_TRUE(phone.hears([](const Phone& p) { return !p.heard("live", "approval.requested").empty(); })) << phone.log();
  json approval = phone.heard("live", "approval.requested")[0]["approval"];
  ASSERT_TRUE(rig.until("document.querySelector('#approvals .approval code')?.textContent === arguments[0]",
                        json::array({approval.value("summary", "")})))
      << rig.page("return document.getElementById('approvals').textContent");
  rig.driver().click("#approvals .approval button.primary");
  ASSERT_TRUE(phone.hears([](const Phone& p) { return !p.heard("live", "approval.resolved").empty(); })) << phone.log();
  EXPECT_EQ(phone.heard("live", "approval.resolved")[0].value("id", ""), approval.value("id", ""));
  EXPECT_TRUE(rig.until("document.querySelectorAll('#approvals .approval').length === 0"));

}

}  // namespace
