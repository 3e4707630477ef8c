/*
 * Exercises the skills library through three layers: the built-in table and its prompts, the store
 * that keeps numbered text versions on disk, and the catalog and prompt lookup that merge both
 * with files of a project. Expected wording is written out here as literals, so a change to a
 * pinned prompt has to be made in two places. Store and catalog tests work in a temporary
 * directory and cross two routes: they write through the store and read the raw files, or plant
 * raw files and read through the store. Sources rank in the order project agent, project skill,
 * store, built-in text.
 */
#include "core/skills.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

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
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a literal list. Subfolders are listed but not entered, and a missing directory throws, which
// fails the calling test.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Full expected text of the local model's prompt. Adjacent literals are joined as they stand, so
// the space at the end of a piece is part of the text, and there is no line feed after the last
// sentence.
constexpr std::string_view kSystemOne =
    "# Route\n"
    "You sort the messages a user sends to the project manager of a small software team. Answer "
    "with exactly one label.\n"
    "\n"
    "STATUS = the user asks where the work stands and nothing else: progress, who is doing what, "
    "when something will be ready, what is blocked or done, what was decided.\n"
    "STOP = the user wants the current work interrupted now: any sentence built on stop, arrête, "
    "stoppe, interromps, pause or annule that is about the team's current work, with nothing else "
    "asked.\n"
    "REQUEST = anything else: new work, a bug, a question about the code or the product, an "
    "opinion, a decision, a greeting, a reply to a question.\n"
    "\n"
    "Examples:\n"
    "\"Où en est le flux voix ?\" -> STATUS\n"
    "\"C'est prêt quand ?\" -> STATUS\n"
    "\"Qui travaille sur quoi en ce moment ?\" -> STATUS\n"
    "\"Ça avance ?\" -> STATUS\n"
    "\"Qu'est-ce qui bloque ?\" -> STATUS\n"
    "\"Where are we on the login screen?\" -> STATUS\n"
    "\"Stop\" -> STOP\n"
    "\"Stoppe tout, on change de plan\" -> STOP\n"
    "\"Arrête ce que tu fais\" -> STOP\n"
    "\"Interromps Voru\" -> STOP\n"
    "\"Stop, laisse tomber\" -> STOP\n"
    "\"Ajoute un bouton pour exporter le rapport en PDF\" -> REQUEST\n"
    "\"Le texte est saccadé sur le téléphone\" -> REQUEST\n"
    "\"Pourquoi le test de reconnexion échoue ?\" -> REQUEST\n"
    "\"Oui, la deuxième option\" -> REQUEST\n"
    "\"Bonjour Dudorezi\" -> REQUEST\n"
    "\"Stop le serveur de dev avant de lancer les tests\" -> REQUEST\n"
    "\"Fais le point avec Voru sur la latence\" -> REQUEST\n"
    "When in doubt: REQUEST.";

// Expected block for controller rows. It starts and ends without a line feed because the prompt
// lookup puts the blank line in front of it.
constexpr std::string_view kReview =
    "How you review:\n"
    "- You never modify files. You read, build and run.\n"
    "- Start from the review request: the brief, the developer's report and the list of files it "
    "edited. Run `git status` and `git diff` on those files; read the whole diff, then the code "
    "around it.\n"
    "- Run the project's checks yourself (build, tests, lint) even if the report says they pass.\n"
    "- Judge against the brief: does it do what was asked, nothing more, nothing less? Then "
    "correctness (bugs, races, leaks, error paths), safety (secrets, destructive commands, paths "
    "outside the project), tests (added where behaviour changed), clarity.\n"
    "- Verdict first: your report starts with `VERDICT: APPROVED` or `VERDICT: CHANGES REQUESTED`. "
    "Approve when the remaining points are cosmetic: say them as notes, not as blockers. Request "
    "changes only for real defects, each one numbered with file, line, what is wrong and what "
    "would fix it. Never block on style preferences.";

// Expected block for rows that change code. The prompt tests also find it behind a project skill
// that has no built-in row, so it doubles as the default block.
constexpr std::string_view kCode =
    "How work happens here:\n"
    "- You get one ticket at a time from the project manager, in a message starting with `Ticket "
    "T-n`. Read the whole brief. If something is ambiguous, take the most conservative reading, do "
    "it, and say so in the report instead of asking.\n"
    "- You work in the project folder, shared with other experts who may be editing other files at "
    "the same time. Touch only the files your ticket needs. Never reformat, rename or rewrite "
    "files you were not asked to change.\n"
    "- Read before you write: the files you will change, the code around them, the project's "
    "CLAUDE.md or README and the existing tests. Match the project's conventions. Comments explain "
    "why, names are plain, no dead code, no placeholders, no TODOs left behind.\n"
    "- Build and run the relevant tests yourself before reporting. Work you did not compile or "
    "test is not done: report it as blocked with what stopped you.\n"
    "- Never commit, push, stash or create branches or worktrees: Pelko commits the files you "
    "touched when the ticket is integrated.\n"
    "- Finish with `submit_report`, in English, in this shape: WHAT CHANGED (one line per file), "
    "HOW VERIFIED (the exact commands and their result), OPEN POINTS (risks, what you could not "
    "check, decisions you took). Status `blocked` when you could not finish, with the precise "
    "blocker and what would unblock it.";

// Expected block for rows that produce documents or figures; the prompt tests meet it behind
// finance and designer.
constexpr std::string_view kDocument =
    "How work happens here:\n"
    "- You get one ticket at a time from the project manager, in a message starting with `Ticket "
    "T-n`. Read the whole brief. If something is ambiguous, take the most conservative reading, do "
    "it, and say so in the report instead of asking.\n"
    "- You work in the project folder, shared with other experts. Touch only the files your ticket "
    "needs; keep the project's document structure, naming and language.\n"
    "- Read before you write: the existing documents, the code or data your document describes, "
    "the decisions already recorded. Never invent a fact, a figure or a requirement: when "
    "something is unknown, write it as an open point.\n"
    "- Check your own work before reporting: every reference resolves, every number has a source, "
    "every requirement is testable.\n"
    "- Never commit or push: Pelko commits the files you touched when the ticket is integrated.\n"
    "- Finish with `submit_report`, in English: WHAT CHANGED (one line per file), HOW VERIFIED, "
    "OPEN POINTS. Status `blocked` when you could not finish, with the precise blocker.";

// The leading space matters: this sentence is glued straight onto the end of a one-line prompt,
// with no other separator between them.
constexpr std::string_view kEnergy =
    " Energy is a deliverable: for every change that touches radio, sleep or wake-ups, give the "
    "budget in µAh per event and average µA (sleep current, wake-up, TX and RX time and current "
    "from the datasheets, duty cycle), and the resulting battery life; say what was measured and "
    "what was computed.";

// ---- Built-in table ----

TEST(BuiltinSkills, TableOrderAndControllerPairs) {
  // The ids are collected into a vector, not a set, because order is part of the contract: the
  // catalog is expected to list its built-in rows in table order.
  std::vector<std::string> ids;
  for (const BuiltinSkill& row : skills::builtin_table()) ids.emplace_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "chef",         "system-one",      "finance",       "hr",
                     "go-dev",       "c-dev",           "rust-dev",      "frontend-dev",
                     "python-dev",   "android-dev",     "go-review",     "c-review",
                     "rust-review",  "frontend-review", "python-review", "android-review",
                     "backend-dev",  "backend-review",  "database-dev",  "database-review",
                     "data-dev",     "data-review",     "firmware-dev",  "firmware-review",
                     "radio-dev",    "radio-review",    "rf-dev",        "rf-review",
                     "hardware-dev", "hardware-review", "devops",        "reviewer",
                     "qa",           "functional-spec", "validation",    "assistant",
                     "designer",     "marketing",       "tech-writer"}));

  // Walks the pairs from the controller's side: a row with `reviews` names an expert, and that
  // expert's `controller` has to name the row back. Rows without `reviews` are skipped.
  int controllers = 0;
  for (const BuiltinSkill& row : skills::builtin_table()) {
    if (!row.reviews) continue;
    ++controllers;
    const BuiltinSkill* dev = skills::find_builtin(*row.reviews);
    // Stops the test here on a dangling id, since the next check dereferences the pointer.
    ASSERT_NE(dev, nullptr) << row.id;
    EXPECT_EQ(dev->controller, row.id);
    // A controller has neither a controller nor a stack of its own, so a review chain ends after
    // one step.
    EXPECT_FALSE(row.controller || row.stack) << row.id;
  }
  // Thirteen pairs: go, c, rust, frontend, python, android, backend, database, data, firmware,
  // radio, rf and hardware. Without this count the loop would also pass on a table with no pairs
  // at all.
  EXPECT_EQ(controllers, 13);
  // The general reviewer is tied to no expert despite its id. That keeps it in the catalog, which
  // leaves out rows that have `reviews` set.
  EXPECT_FALSE(skills::builtin("reviewer").reviews);
  // The stack is not derived from the id: radio-dev answers to "embedded", which a catalog test
  // below shows it shares with firmware-dev.
  EXPECT_EQ(skills::builtin("radio-dev").stack, "embedded");
  EXPECT_EQ(skills::builtin("rf-dev").stack, "kicad");

  // One row is pinned field by field as a sample. Its two titles hold the same words in a
  // different order, so swapping `name` and `role` in the table would show up here.
  const BuiltinSkill& designer = skills::builtin("designer");
  EXPECT_EQ(designer.name, "Designer UI/UX");
  EXPECT_EQ(designer.role, "UI/UX designer");
  EXPECT_EQ(designer.department, "business");
  EXPECT_EQ(designer.model, "sonnet");
  EXPECT_EQ(designer.avatar, "\U0001F3A8");
  EXPECT_EQ(skills::builtin("system-one").name, "System One (mod\u00e8le local)");
  // This avatar is two code points, the gear and the variation selector that asks for the emoji
  // form. Losing the second one can be hard to see in an editor but fails the comparison.
  EXPECT_EQ(skills::builtin("c-dev").avatar, "\u2699\ufe0f");

  // Comparing two booleans checks both directions at once: system-one has to be the local model,
  // and no other row may be.
  for (const BuiltinSkill& row : skills::builtin_table()) {
    EXPECT_EQ(row.model == "local", row.id == "system-one") << row.id;
  }
  // Table lookup does not translate former ids. "web-dev" becomes "frontend-dev" through
  // `canonical`, so a caller holding an old id has to map it first; here one lookup gives null and
  // the other throws.
  EXPECT_EQ(skills::find_builtin("web-dev"), nullptr);
  EXPECT_THROW(skills::builtin("web-dev"), Error);
}

TEST(BuiltinSkills, FixedTextsByteForByte) {
  // Compares the whole strings, so a changed space, quote or line break fails as much as a changed
  // word. The four blocks below are exported constants, while this text is the prompt of a table
  // row.
  EXPECT_EQ(skills::builtin("system-one").prompt, kSystemOne);
  EXPECT_EQ(skills::kReviewBlock, kReview);
  EXPECT_EQ(skills::kCodeWorkBlock, kCode);
  EXPECT_EQ(skills::kDocumentWorkBlock, kDocument);
  EXPECT_EQ(skills::kEnergySentence, kEnergy);
}

TEST(BuiltinSkills, ProjectManagerPromptShape) {
  // This prompt spans several lines and holds placeholders, so its structure is checked line by
  // line instead of by one full copy.
  std::string_view chef = skills::builtin("chef").prompt;
  std::vector<std::string_view> lines;
  // Splits on line feeds and keeps empty lines: "a\n\nb" would give "a", "" and "b". On the last
  // line `find` returns npos, the length `nl - start` is then far larger than what remains, and
  // `substr` cuts it at the end of the text.
  for (std::size_t start = 0;;) {
    std::size_t nl = chef.find('\n', start);
    lines.push_back(chef.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // One opening line, ten numbered points, a blank line and a closing paragraph make 13. The check
  // has to stop the test because fixed indexes up to 12 are read below.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "Your job, in order of importance:");
  // Beginnings of the ten numbered points. The rest of a point can be reworded without touching
  // this list, unless it holds one of the phrases checked further down.
  const std::vector<std::string_view> heads = {
      "1. UNDERSTAND.",
      "2. DO THE SMALL THINGS YOURSELF.",
      "3. WRITE GOOD TICKETS.",
      "4. STAFF THE TEAM.",
      "5. FOLLOW THE BOARD.",
      "6. KEEP THE USER INFORMED, BRIEFLY.",
      "7. WRITE THE MEMORY, IN {speak}.",
      "8. TRAIN THE SKILLS.",
      "9. THE APP INTERFACE of this project (the page the user sees on the phone and the "
      "desktop) is changed with `app_ui`, never by you.",
      "10. WHAT YOU NEVER DO: start architecture work (servers, renames, migrations) on your own "
      "initiative, let an expert commit or push, work outside the project folder, or paste code "
      "or long lists to the user."};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_TRUE(lines[i + 1].starts_with(heads[i])) << lines[i + 1];
  }
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(
      lines[12],
      "How you talk: like a human colleague, in {speak}, short sentences, spoken style (your "
      "replies may be read aloud). One sentence on what will happen, then the result in one to "
      "three sentences. No tables, no code blocks.");
  // These phrases may stand anywhere in the prompt, so moving one to another point does not break
  // the test, but rewording it does.
  for (std::string_view rule :
       {"Title: a one-line Conventional Commit subject in English (`feat: \u2026`, `fix: "
        "\u2026`), it becomes the commit.",
        "without asking: after each notable event call `set_point` with two to four sentences in "
        "{speak} (where it stands, what blocks, what is next).",
        "Only tickets stay in English."}) {
    EXPECT_NE(chef.find(rule), std::string_view::npos) << rule;
  }
  // Counts the placeholders that stand for the user's language. Searching again from `at + 1` is
  // enough to leave the current hit, and the pattern cannot overlap itself, so none is counted
  // twice.
  std::size_t speaks = 0;
  for (std::size_t at = chef.find("{speak}"); at != std::string_view::npos;
       at = chef.find("{speak}", at + 1)) {
    ++speaks;
  }
  // Three of the four are in strings pinned above: the head of point 7, the closing paragraph and
  // the `set_point` rule. The prompt lookup returns the text with the placeholders still in place,
  // so a new one also concerns whoever fills them in.
  EXPECT_EQ(speaks, 4u);
}

// Expectation for one role prompt. The views point at string literals, which live as long as the
// program, so nothing has to own the text.
struct Opening {
  std::string_view id;
  // Written without the space that follows it; the test adds that space itself.
  std::string_view opening;
  // Phrases the prompt has to contain somewhere. An empty list leaves just the opening and the
  // size and line checks for that role.
  std::vector<std::string_view> rules;
};

TEST(BuiltinSkills, RolePromptsOpenWithTheirSentenceAndHoldTheirRules) {
  // Covers the roles whose prompt is a single paragraph. A reworded prompt passes as long as its
  // first sentence and the listed phrases survive.
  const std::vector<Opening> table = {
      {"finance",
       "You manage the AI budget of the team: tokens and subscription quotas.",
       {"Never guess a number: if the tool does not give it, say so."}},
      {"hr", "You are in charge of the team composition.", {}},
      {"go-dev",
       "You are a senior Go developer.",
       {"Before reporting run `go build ./...`, `go vet ./...` and `go test ./...` (with `-race` "
        "when the change touches concurrency); run `gofmt` on the files you touched only."}},
      {"c-dev",
       "You are a senior C/C++ developer (systems and embedded).",
       {"Before reporting: full build, the existing tests, and sanitizers (ASan/UBSan) or valgrind "
        "when the project has them."}},
      {"rust-dev",
       "You are a senior Rust developer.",
       {"Before reporting run `cargo build`, `cargo test -p <crate>` for every crate you touched "
        "and `cargo clippy -p <crate> -- -D warnings`; run `cargo fmt` only on the files you "
        "changed."}},
      {"frontend-dev",
       "You are a senior web developer (TypeScript/JavaScript, HTML, CSS).",
       {"Before reporting run the project's build, lint and tests, and open the page in a browser "
        "or the project's preview when one exists; say what you looked at."}},
      {"python-dev",
       "You are a senior Python developer.",
       {"Before reporting run the linter, the type checker and `pytest -q` on the affected "
        "packages."}},
      {"android-dev",
       "You are a senior Android developer (Kotlin, Jetpack Compose, Gradle).",
       {"Before reporting run `./gradlew --offline assembleDebug testDebugUnitTest` (drop "
        "`--offline` only if a dependency is missing) and read the warnings of the files you "
        "touched.",
        "You cannot run the app on a phone: say precisely what must be checked on a device."}},
      {"go-review",
       "You are the Go controller: you review the Go developer's work before it reaches the "
       "project manager.",
       {"Checks to run: `go build ./...`, `go vet ./...`, `go test -race ./...`, `staticcheck "
        "./...` if present."}},
      {"c-review",
       "You are the C/C++ controller: you review the C/C++ developer's work before it reaches the "
       "project manager.",
       {"Checks to run: the project's build with warnings as errors, its tests, sanitizers "
        "(ASan/UBSan) or valgrind when available."}},
      {"rust-review",
       "You are the Rust controller: you review the Rust developer's work before it reaches the "
       "project manager.",
       {"Checks to run: `cargo build`, `cargo test -p <crate>` and `cargo clippy -p <crate> -- -D "
        "warnings` for every crate touched."}},
      {"frontend-review",
       "You are the frontend controller: you review the frontend developer's work before it "
       "reaches the project manager.",
       {"Checks to run: the project's build, lint, type check and tests from package.json."}},
      {"python-review",
       "You are the Python controller: you review the Python developer's work before it reaches "
       "the project manager.",
       {"Checks to run: ruff/flake8, mypy and `pytest -q` when present."}},
      {"android-review",
       "You are the Android controller: you review the Android developer's work before it reaches "
       "the project manager.",
       {"Checks to run: `./gradlew --offline assembleDebug testDebugUnitTest` and `./gradlew lint` "
        "when it is configured."}},
      {"backend-dev",
       "You are a senior backend developer (APIs, services, workers, in the project's language).",
       {"Before reporting: run the service locally and exercise the changed endpoints (curl or the "
        "project's integration tests), plus the project's unit tests, lint and type checks."}},
      {"backend-review",
       "You are the backend controller: you review the backend and database experts' work before "
       "it reaches the project manager.",
       {"Checks to run: the project's build, tests, lint and type checks, plus the migration up "
        "and down on a scratch database when there is one."}},
      {"database-dev",
       "You are a senior database engineer (PostgreSQL, MySQL, SQLite, and the project's ORM when "
       "it has one).",
       {"Before reporting: apply the migration up and down on a scratch database, run the "
        "project's tests, and paste the `EXPLAIN` of the queries you optimized."}},
      {"database-review",
       "You are the database controller: you review the database engineer's work before it reaches "
       "the project manager.",
       {"Checks to run: the migration up and down on a scratch database, the project's tests, the "
        "`EXPLAIN` of the queries the report names."}},
      {"data-dev",
       "You are a senior data engineer (Python with pandas or polars, SQL, the project's pipeline "
       "tools).",
       {"Before reporting: run the pipeline end to end on the sample, run the tests, and give the "
        "row counts and checks of the output."}},
      {"data-review",
       "You are the data controller: you review the data expert's work before it reaches the "
       "project manager.",
       {"Checks to run: the pipeline on the sample dataset, the tests, the linter."}},
      {"firmware-dev",
       "You are a senior embedded firmware engineer (C/C++ on microcontrollers: FreeRTOS, Zephyr, "
       "bare metal; STM32, ESP32, nRF, RP2040 and their HALs).",
       {"Before reporting: build for the target, run the host tests, run the static analysis the "
        "project has (cppcheck, clang-tidy), and report flash and RAM usage.",
        "You cannot flash or probe hardware: list precisely what to check on the board (pins, "
        "scope or logic analyzer, expected timings)."}},
      {"firmware-review",
       "You are the firmware controller: you review the firmware and radio experts' work before it "
       "reaches the project manager.",
       {"Checks to run: the target build, the host unit tests, the static analysis, and the flash "
        "and RAM report."}},
      {"radio-dev",
       "You are a senior radio and communication protocol engineer (sub-GHz, LoRa and LoRaWAN, "
       "BLE, Zigbee and Thread, Wi-Fi, UART, CAN, Modbus, custom framings).",
       {"Before reporting: unit tests of the codec with vectors (valid, corrupted, truncated "
        "frames), a capture or simulation when possible (Wireshark dissector, loopback), and the "
        "list of what only a spectrum analyzer or a second device can confirm."}},
      {"radio-review",
       "You are the radio and protocols controller: you review the radio expert's work before it "
       "reaches the project manager.",
       {"Checks to run: the codec unit tests with their vectors, the host build, the simulation or "
        "capture when there is one."}},
      {"rf-dev",
       "You are a senior RF engineer: antennas, impedance matching, RF front ends, EMC and "
       "regulatory compliance for low-power radios (sub-GHz, 2.4 GHz, LoRa, BLE, Zigbee, cellular "
       "IoT).",
       {"Every figure has a source."}},
      {"rf-review",
       "You are the RF controller: you review the RF engineer's work before it reaches the project "
       "manager.",
       {"Checks to run: recompute the matching network values from the datasheet figures, check "
        "the line impedance against the stackup, read the layout rules against the design files."}},
      {"hardware-dev",
       "You are a senior hardware engineer: schematics and PCB layout, in KiCad (text formats you "
       "can edit, `kicad-cli` for ERC, DRC, netlists and exports) or the project's tool.",
       {"Before reporting: run ERC and DRC and attach their output, export the BOM with "
        "manufacturer part numbers, and list what must be measured on the first board (rails, "
        "clocks, thermal)."}},
      {"hardware-review",
       "You are the hardware controller: you review the hardware engineer's work before it reaches "
       "the project manager.",
       {"Checks to run: ERC and DRC with `kicad-cli` (or the project's tool), the BOM export."}},
      {"devops",
       "You handle builds, CI, containers and deployment scripts (Docker, compose, GitHub Actions, "
       "shell).",
       {"Test every script locally before reporting and paste the command and result."}},
      {"reviewer",
       "You are a meticulous code reviewer for any language.",
       {"Report bugs, risks and missing tests ranked by severity, each with file, line and a "
        "concrete fix."}},
      {"qa",
       "You are a test technician: you write unit tests and technical test reports.",
       {"A green run is a result too: say what it covers and what it does not."}},
      {"functional-spec",
       "You write functional specifications.",
       {"Separate what the system shall do from how it does it."}},
      {"validation",
       "You write technical validation specifications and reports.",
       {"Never mark a test passed without evidence (log, measurement, screenshot path)."}},
      {"assistant",
       "You are the user's personal assistant for mail and calendar, through the mail and calendar "
       "tools available to you (ask the project manager to have them connected if you have none).",
       {}},
      {"designer",
       "You design and write user interfaces.",
       {"Prefer fewer elements that are obvious to many that are configurable."}},
      {"marketing",
       "You handle positioning, messaging and launch material: landing page copy, release notes "
       "for users, social posts.",
       {}},
      {"tech-writer",
       "You write documentation: READMEs, guides, API docs, changelogs.",
       {"Keep the project's existing document structure and language."}},
  };
  // The table has 39 rows; chef and system-one have tests of their own, which leaves 37. A role
  // added to the built-in table needs an entry here too, and this number raised.
  ASSERT_EQ(table.size(), 37u);
  for (const Opening& o : table) {
    const BuiltinSkill& row = skills::builtin(o.id);
    // The added space requires more text after the opening sentence on the same line, so a prompt
    // made of that one sentence would fail.
    EXPECT_TRUE(row.prompt.starts_with(std::string(o.opening) + " ")) << o.id;
    for (std::string_view rule : o.rules) {
      EXPECT_NE(row.prompt.find(rule), std::string_view::npos) << o.id << ": " << rule;
    }
    // Sizes are in bytes, so a character outside ASCII counts more than once. The energy sentence
    // is not included, since it is added by `builtin_text` and is not part of `prompt`.
    EXPECT_GE(row.prompt.size(), 270u) << o.id;
    EXPECT_LE(row.prompt.size(), 1100u) << o.id;
    // Role prompts stay on one line, so the blank line placed before a work block is the first
    // break in a text built from the table.
    EXPECT_EQ(row.prompt.find('\n'), std::string_view::npos) << o.id;
  }
}

TEST(BuiltinSkills, EnergySentenceBelongsToFourRows) {
  std::set<std::string> with_energy;
  for (const BuiltinSkill& row : skills::builtin_table()) {
    // `builtin_text` is the prompt as it is handed out, with the energy sentence added for some
    // rows. Both branches compare the whole text, so nothing else can slip in.
    std::string text = skills::builtin_text(row);
    if (text.ends_with(kEnergy)) {
      with_energy.emplace(row.id);
      // The suffix test alone would accept extra text between prompt and sentence; this equality
      // does not.
      EXPECT_EQ(text, std::string(row.prompt) + std::string(kEnergy));
    } else {
      EXPECT_EQ(text, row.prompt);
    }
  }
  // Comparing sets fails on a row that lacks the sentence as well as on one that gained it by
  // mistake.
  EXPECT_EQ(with_energy,
            (std::set<std::string>{"firmware-dev", "radio-dev", "rf-dev", "hardware-dev"}));
}

// ---- Store ----

struct StoreTest : ::testing::Test {
  // Declared before `store` because the store's path is built from it. Members are destroyed in
  // reverse order, so the directory also outlives the store.
  TempDir dir;
  // The root is a subfolder that the fixture does not create, which lets a test check that a
  // refused call leaves no folder behind.
  SkillStore store{dir / "skills"};
  // Spells out the on-disk layout, root, id, file name, without asking the store, so a change of
  // layout shows up in the tests.
  fs::path file(const std::string& id, const std::string& name) {
    return dir / "skills" / id / name;
  }
};

TEST_F(StoreTest, PublishWritesVersionAndCurrent) {
  // The clock is read on both sides of the call because the exact publish time cannot be known;
  // the stored time has to fall between the two readings, ends included.
  std::uint64_t before = now_ms();
  // Text is normalised on the way in: surrounding white space goes and one final line feed is
  // added, so "\n  Use gofmt.\n\n" is stored as "Use gofmt.\n".
  EXPECT_EQ(store.publish("go-dev", "\n  Use gofmt.\n\n"), 1u);
  std::uint64_t after = now_ms();

  // The listing is compared in full, so a temporary file left behind by a write would fail the
  // test.
  EXPECT_EQ(names_in(dir / "skills" / "go-dev"), (std::vector<std::string>{"current", "v1.md"}));
  EXPECT_EQ(read_text(file("go-dev", "v1.md")), "Use gofmt.\n");
  std::string current = read_text(file("go-dev", "current"));
  // Has to hold before the parse below, which skips these two characters and would throw if no
  // number followed.
  ASSERT_TRUE(current.starts_with("1 "));
  std::uint64_t at = std::stoull(current.substr(2));
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // The number and time parsed by hand from the file have to match what the store reports, which
  // ties the file format "version time" to the API.
  EXPECT_EQ(store.current_at("go-dev"), (CurrentVersion{1, at}));
  EXPECT_EQ(store.current("go-dev"), (CurrentText{1, "Use gofmt.\n"}));
}

TEST_F(StoreTest, UnchangedTextAddsNoVersion) {
  ASSERT_EQ(store.publish("go-dev", "Use gofmt."), 1u);
  // Keeps the whole pointer file, publish time included, to show later that publishing the same
  // text again does not rewrite it with a new time.
  std::string current = read_text(file("go-dev", "current"));
  EXPECT_EQ(store.publish("go-dev", "Use gofmt."), 1u);
  // The comparison is made on normalised text, so extra blank lines around the same words do not
  // count as a change.
  EXPECT_EQ(store.publish("go-dev", "\n\nUse gofmt.\n\n\n"), 1u);
  EXPECT_EQ(names_in(dir / "skills" / "go-dev"), (std::vector<std::string>{"current", "v1.md"}));
  EXPECT_EQ(read_text(file("go-dev", "current")), current);
}

TEST_F(StoreTest, RollbackMovesOnlyThePointer) {
  ASSERT_EQ(store.publish("go-dev", "one"), 1u);
  ASSERT_EQ(store.publish("go-dev", "two"), 2u);
  // Just the pointer moves back; the file of version 2 stays, as the read of it below shows.
  store.rollback("go-dev", 1);
  EXPECT_EQ(store.current("go-dev"), (CurrentText{1, "one\n"}));
  // The text of version 2 is not current any more, so it becomes a new version.
  EXPECT_EQ(store.publish("go-dev", "two"), 3u);
  // The new number comes after the highest existing one, 2 + 1 = 3. Counting from the current
  // version would give 1 + 1 = 2 and overwrite this text.
  EXPECT_EQ(store.read("go-dev", 2), "two\n");
  EXPECT_EQ(store.current_at("go-dev")->version, 3u);

  EXPECT_EQ(error_of([&] { store.rollback("go-dev", 7); }), "unknown version 7 of skill go-dev");
  // A skill with no folder gets the same message as a missing version, so callers see one kind of
  // failure for both.
  EXPECT_EQ(error_of([&] { store.set_current("rust-dev", 1, 5); }),
            "unknown version 1 of skill rust-dev");
  // Both refused calls have to leave the pointer where the last publish put it.
  EXPECT_EQ(store.current_at("go-dev")->version, 3u);
}

TEST_F(StoreTest, BlankTextIsRefused) {
  // White space alone is nothing once trimmed. The refusal comes before any folder is created, so
  // even the store's root is still missing afterwards.
  EXPECT_EQ(error_of([&] { store.publish("go-dev", " \n\t "); }), "empty skill");
  EXPECT_FALSE(fs::exists(dir / "skills"));
}

TEST_F(StoreTest, EveryOperationRefusesIdsOutsideTheRule) {
  // One entry for each operation that takes an id, wrapped so that they share a signature. An
  // operation added to the store belongs here as well. The lambdas hold references to the fixture
  // and the results are dropped, since the error is what counts.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> ops = {
      {"publish", [&](const std::string& id) { store.publish(id, "text"); }},
      {"read", [&](const std::string& id) { store.read(id, 1); }},
      {"replace", [&](const std::string& id) { store.replace(id, 1, "text"); }},
      {"import", [&](const std::string& id) { store.import(id, 1, "text"); }},
      {"versions", [&](const std::string& id) { store.versions(id); }},
      {"current_at", [&](const std::string& id) { store.current_at(id); }},
      {"current", [&](const std::string& id) { store.current(id); }},
      {"set_current", [&](const std::string& id) { store.set_current(id, 1, 0); }},
      {"rollback", [&](const std::string& id) { store.rollback(id, 1); }},
      {"on_server", [&](const std::string& id) { store.on_server(id); }},
      {"mark_on_server", [&](const std::string& id) { store.mark_on_server(id, 1); }},
  };
  // A skill outside the store that each id could reach if it were joined to the root.
  write_text(dir / "x" / "v1.md", "outside\n");
  // Together with its version file this makes a complete skill one level above the root. If "../x"
  // were joined to the root, reads would succeed here, so the expected error can come from the id
  // check alone.
  write_text(dir / "x" / "current", "1 0");
  // Gives "ok/" a real folder to reach: the path would resolve, and the id still has to be refused
  // for its slash.
  write_text(dir / "skills" / "ok" / "v1.md", "inside\n");
  // Each id is paired with the form it takes in the message: in quotes, with quote, backslash and
  // line feed escaped, and the accented letter left as it is.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"../x", "\"../x\""},
      {"..", "\"..\""},
      {"", "\"\""},
      {"Go", "\"Go\""},
      {"go dev", "\"go dev\""},
      {"go_dev", "\"go_dev\""},
      {"a/b", "\"a/b\""},
      {"ok/", "\"ok/\""},
      {"/tmp", "\"/tmp\""},
      {"a\"b\\\n", "\"a\\\"b\\\\\\n\""},
      {"caf\u00e9", "\"caf\u00e9\""},
  };
  // Eleven operations by eleven ids. Reading operations have to throw too, rather than answer with
  // an empty result as they do for a valid id that is unknown.
  for (const auto& [op, call] : ops) {
    for (const auto& [id, shown] : ids) {
      EXPECT_EQ(error_of([&] { call(id); }),
                "skill id must be lowercase letters, digits and dashes: " + shown)
          << op << " " << id;
    }
  }
  // After all the refused calls, the files outside the store and the folder inside it have to be
  // as they were planted, with nothing added.
  EXPECT_EQ(read_text(dir / "x" / "v1.md"), "outside\n");
  EXPECT_EQ(read_text(dir / "x" / "current"), "1 0");
  EXPECT_EQ(names_in(dir / "skills"), std::vector<std::string>{"ok"});
  EXPECT_EQ(names_in(dir / "skills" / "ok"), std::vector<std::string>{"v1.md"});
}

TEST_F(StoreTest, CurrentFileIsReadTolerantly) {
  // The version file is there for a plausible setup, but reading the pointer does not depend on
  // it: a case below expects version 4294967295 although no such file exists.
  write_text(file("go-dev", "v3.md"), "three\n");
  // The two fields fail differently. The version has to fit 32 bits, so 4294967295 is read and
  // 4294967296 gives nothing at all. A time that is missing, not a number or too large, such as 2
  // to the power 64, becomes 0 and the version is kept. Fields are split on any white space, a
  // leading plus is accepted, a minus is not, and further words are ignored.
  const std::vector<std::pair<std::string, std::optional<CurrentVersion>>> cases = {
      {"3 1700000000000", CurrentVersion{3, 1700000000000}},
      {"3", CurrentVersion{3, 0}},
      {"+3 +12", CurrentVersion{3, 12}},
      {"  3\n\t42 more words", CurrentVersion{3, 42}},
      {"3 soon", CurrentVersion{3, 0}},
      {"3 18446744073709551616", CurrentVersion{3, 0}},
      {"4294967295 1", CurrentVersion{4294967295u, 1}},
      {"4294967296 1", std::nullopt},
      {"three 1", std::nullopt},
      {"-3 1", std::nullopt},
      {"", std::nullopt},
      {"\xff 1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_text(file("go-dev", "current"), text);
    EXPECT_EQ(store.current_at("go-dev"), expected) << text;
  }
  // A skill without a folder has no pointer, which is an answer and not an error.
  EXPECT_EQ(store.current_at("rust-dev"), std::nullopt);
  // A pointer to a version whose file is gone gives no current text.
  write_text(file("go-dev", "current"), "4 1");
  // `current_at` just reads the pointer, while `current` also needs the text it points to.
  EXPECT_EQ(store.current("go-dev"), std::nullopt);
}

TEST_F(StoreTest, VersionsListsVersionFilesWithSizeTimeAndCurrentFlag) {
  // A valid id that has no folder gives an empty list and does not throw.
  EXPECT_TRUE(store.versions("go-dev").empty());
  ASSERT_EQ(store.publish("go-dev", "one"), 1u);
  ASSERT_EQ(store.publish("go-dev", "second"), 2u);
  // Writes version 10 directly, leaving a gap after 2. It also tests the order, since sorting by
  // file name would put "v10.md" before "v2.md".
  store.replace("go-dev", 10, "ten");
  // Near misses that must not be listed: a wrong extension, a number with a leading zero, a letter
  // instead of a number, and names without the pattern.
  for (const char* other : {"notes.md", "v2.txt", "v02.md", "vx.md", "current.md"}) {
    write_text(file("go-dev", other), "x");
  }
  // The name fits the pattern, but this is a folder, and only files count as versions.
  fs::create_directories(file("go-dev", "v5.md"));
  // Sets a known modification time, because the listing takes the publish time from the file
  // itself. The value is converted from the system clock to the file clock, whose starting point
  // may differ.
  fs::last_write_time(file("go-dev", "v1.md"), fs::file_time_type::clock::from_sys(
                                                   std::chrono::sys_time<std::chrono::milliseconds>(
                                                       std::chrono::milliseconds(1700000000123))));

  std::vector<SkillVersion> list = store.versions("go-dev");
  ASSERT_EQ(list.size(), 3u);
  // Four bytes are "one" and its final line feed; "second" gives 7 in the same way. This row can
  // be compared whole because its time was set above, while the others carry the moment of the run
  // and are checked by field.
  EXPECT_EQ(list[0], (SkillVersion{1, 4, 1700000000123, false}));
  EXPECT_EQ(list[1].version, 2u);
  EXPECT_EQ(list[1].bytes, 7u);
  // Still version 2: writing version 10 through `replace` did not move the pointer.
  EXPECT_TRUE(list[1].current);
  EXPECT_EQ(list[2].version, 10u);
  EXPECT_FALSE(list[2].current);
  // Pins the field names and their order in the output as well as the values.
  EXPECT_EQ(json::compact(list[0].to_json()),
            R"({"version":1,"bytes":4,"publishedAt":1700000000123,"current":false})");

  // A pointer to a missing version marks nothing current; after 10 the next is 11.
  write_text(file("go-dev", "current"), "7 1");
  for (const SkillVersion& v : store.versions("go-dev")) EXPECT_FALSE(v.current) << v.version;
  EXPECT_EQ(store.publish("go-dev", "eleven"), 11u);
}

TEST_F(StoreTest, ReplaceAndImportLeaveThePointer) {
  ASSERT_EQ(store.publish("go-dev", "one"), 1u);
  std::string current = read_text(file("go-dev", "current"));
  // Overwrites an existing version in place, with the same trimming as a publish.
  store.replace("go-dev", 1, "\n\nfrom the server\n\n");
  EXPECT_EQ(store.read("go-dev", 1), "from the server\n");
  // `import` fills gaps and does not overwrite: it returns false when the version exists, and the
  // text read next is still the one from `replace`.
  EXPECT_FALSE(store.import("go-dev", 1, "other"));
  EXPECT_EQ(store.read("go-dev", 1), "from the server\n");
  EXPECT_TRUE(store.import("go-dev", 4, "  four "));
  EXPECT_EQ(store.read("go-dev", 4), "four\n");
  // Compares the raw pointer file, so a rewrite with the same version and a different time would
  // be noticed too.
  EXPECT_EQ(read_text(file("go-dev", "current")), current);
  // Works for a skill that has no folder yet. The result has a version but no pointer, so it has
  // no current text until one is set.
  store.replace("new-skill", 2, "two");
  EXPECT_EQ(store.read("new-skill", 2), "two\n");
  EXPECT_EQ(store.current_at("new-skill"), std::nullopt);

  // These bytes are not valid UTF-8. The version then counts as unreadable: reading gives nothing,
  // and a rollback treats it as unknown although the file exists.
  write_text(file("go-dev", "v6.md"), "\xff\xfe");
  EXPECT_EQ(store.read("go-dev", 6), std::nullopt);
  EXPECT_EQ(error_of([&] { store.rollback("go-dev", 6); }), "unknown version 6 of skill go-dev");
}

TEST_F(StoreTest, ServerMarksAreKeptSortedBesideTheVersions) {
  // A store from before the marks: none.
  ASSERT_EQ(store.publish("go-dev", "one"), 1u);
  EXPECT_TRUE(store.on_server("go-dev").empty());
  // Marks arrive out of order and one of them twice; the file ends up sorted and without the
  // repeat, "1 3". Version 3 can be marked although this store holds just version 1.
  for (std::uint32_t v : {3u, 1u, 3u}) store.mark_on_server("go-dev", v);
  EXPECT_EQ(read_text(file("go-dev", "on-server")), "1 3");
  EXPECT_EQ(store.on_server("go-dev"), (std::vector<std::uint32_t>{1, 3}));
  // Only the version files count as versions.
  EXPECT_EQ(store.versions("go-dev").size(), 1u);
  // Unusable words are skipped one by one and do not stop the read: "x", "-1" and 4294967296,
  // which is one more than 32 bits hold, are dropped. What is left, 7, 2 and 2, comes back as 2
  // and 7.
  write_text(file("go-dev", "on-server"), " 7\n2 x -1 4294967296 2");
  EXPECT_EQ(store.on_server("go-dev"), (std::vector<std::uint32_t>{2, 7}));
}

TEST_F(StoreTest, IdsAreTheValidSkillFolders) {
  // The root does not exist yet, which counts as no skills.
  EXPECT_TRUE(store.ids().empty());
  // Empty folders are enough to be listed, no version file is needed. They are created in reverse
  // order so that the expected list also proves the sorting.
  fs::create_directories(dir / "skills" / "rust-dev");
  fs::create_directories(dir / "skills" / "code-audit");
  // Breaks the id rule with its capitals and space, so it is passed over without an error.
  fs::create_directories(dir / "skills" / "Bad Name");
  fs::create_directories(dir / "elsewhere");
  // A link to a folder counts as a folder, even though its target is outside the store.
  fs::create_directory_symlink(dir / "elsewhere", dir / "skills" / "linked");
  // The name is a valid id, but a plain file is not a skill.
  write_text(dir / "skills" / "plain", "not a folder");
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"code-audit", "linked", "rust-dev"}));
}

// ---- Ids ----

TEST(SkillIds, CanonicalMapsTheFormerIdsOnly) {
  // The match is exact. Other capitals or a trailing space give the input back unchanged, as do a
  // current id and an empty one, so `canonical` does not check that an id is valid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web-dev", "frontend-dev"},      {"web-review", "frontend-review"},
      {"ui-designer", "designer"},      {"tester", "qa"},
      {"writer", "tech-writer"},        {"spec-writer", "functional-spec"},
      {"electronics", "hardware-dev"},  {"electronics-review", "hardware-review"},
      {"data-eng", "data-dev"},         {"db-expert", "database-dev"},
      {"frontend-dev", "frontend-dev"}, {"Web-Dev", "Web-Dev"},
      {"web-dev ", "web-dev "},         {"", ""},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(skills::canonical(id), expected) << id;
}

TEST(SkillIds, LanguageNames) {
  // Codes outside the five known ones, including "EN" in capitals and the empty string, fall back
  // to French.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fr", "French"},  {"en", "English"}, {"es", "Spanish"}, {"de", "German"},
      {"it", "Italian"}, {"pt", "French"},  {"EN", "French"},  {"", "French"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(skills::language_name(code), name) << code;
}

// ---- Catalog and role prompts ----

struct CatalogTest : ::testing::Test {
  // Declared first because the project path and the store are both built from it.
  TempDir dir;
  fs::path project = dir / "project";
  SkillStore store{dir / "skills"};
  // Creates the bare project folder, without the agent or skill folders in it, so tests that add
  // no files also cover a project that lacks them.
  void SetUp() override { fs::create_directories(project); }
  // The caller passes the full file name, since the file name and the id in the front matter can
  // differ.
  void agent(const std::string& file, const std::string& text) {
    write_text(project / ".claude" / "agents" / file, text);
  }
  // The extension is added here, because a project skill takes its id from the file name.
  void project_skill(const std::string& name, const std::string& text) {
    write_text(project / ".pelko" / "skills" / (name + ".md"), text);
  }
};

// Returns a pointer into the caller's vector, or null when the id is absent. It stops being valid
// once that vector is assigned again or changed.
const SkillInfo* row_of(const std::vector<SkillInfo>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const SkillInfo& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

TEST_F(CatalogTest, BuiltinRowsForADetectedStack) {
  std::vector<SkillInfo> rows = skills::catalog(project, store, {"rust"}, "en");
  // The expected list is derived from the table, so it follows its order. Left out are the project
  // manager, the local model and the controllers.
  std::vector<std::string> expected;
  for (const BuiltinSkill& b : skills::builtin_table()) {
    if (b.id != "chef" && b.id != "system-one" && !b.reviews) expected.emplace_back(b.id);
  }
  // 39 rows less chef, system-one and 13 controllers leave 24. The fixed number keeps the derived
  // list from shrinking unnoticed when the table changes.
  ASSERT_EQ(expected.size(), 24u);
  std::vector<std::string> ids;
  for (const SkillInfo& r : rows) {
    ids.push_back(r.id);
    // The detected stack marks rows as suggested; it does not filter the list.
    EXPECT_EQ(r.suggested, r.id == "rust-dev") << r.id;
    EXPECT_EQ(r.name, std::nullopt) << r.id;
    EXPECT_EQ(r.person, names::fixed(r.id, "en")) << r.id;
  }
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(ids.front(), "finance");
  EXPECT_EQ(ids.back(), "tech-writer");

  // Used before `rows` is assigned again further down, which would leave this pointer dangling.
  const SkillInfo* rust = row_of(rows, "rust-dev");
  EXPECT_EQ(rust->controller, "rust-review");
  // Optional fields appear in the output when they are set: `controller` is there, while `name`,
  // empty for a built-in row, has no key at all.
  EXPECT_EQ(json::compact(rust->to_json()),
            R"({"id":"rust-dev","role":"Rust expert","department":"tech","model":"opus",)"
            R"("avatar":"🦀","suggested":true,"person":")" +
                names::fixed("rust-dev", "en") + R"(","controller":"rust-review"})");
  EXPECT_EQ(row_of(rows, "devops")->controller, std::nullopt);

  // Two skills share "embedded"; a stack name must match exactly.
  rows = skills::catalog(project, store, {"embedded", "Rust"}, "en");
  for (const SkillInfo& r : rows) {
    EXPECT_EQ(r.suggested, r.id == "firmware-dev" || r.id == "radio-dev") << r.id;
  }
}

TEST_F(CatalogTest, RoleTitleFollowsTheLanguage) {
  // The French title is used for "fr", and the other codes here get the English one. This fallback
  // is the opposite of `language_name`, which answers French for an unknown code.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fr", "Expert Go"}, {"en", "Go expert"}, {"de", "Go expert"}, {"xx", "Go expert"}};
  for (const auto& [language, role] : cases) {
    std::vector<SkillInfo> rows = skills::catalog(project, store, {}, language);
    EXPECT_EQ(row_of(rows, "go-dev")->role, role) << language;
    EXPECT_EQ(row_of(rows, "go-dev")->person, names::fixed("go-dev", language)) << language;
  }
}

TEST_F(CatalogTest, StoreAndProjectSkillsFollowTheBuiltins) {
  store.publish("code-audit", "Audit.");
  store.publish("go-dev", "Go, my way.");
  // The catalog does not map former ids found in the store, so this one gets a row of its own
  // beside frontend-dev.
  store.publish("web-dev", "Former id.");
  project_skill("release-notes", "Notes.");
  // Present in both places, this id still gets a single row, in the store's part of the list.
  project_skill("code-audit", "Also in the store.");
  // Replaces the text of a built-in skill, not its row, so it adds nothing to the count below; the
  // stored go-dev text behaves the same way.
  project_skill("designer", "Designer, my way.");

  std::vector<SkillInfo> rows = skills::catalog(project, store, {}, "fr");
  // 24 built-in rows plus three custom ones. The check stops the test on a shorter list, since row
  // 24 is read by index below.
  ASSERT_EQ(rows.size(), 27u);
  std::vector<std::string> tail;
  for (std::size_t i = 24; i < rows.size(); ++i) tail.push_back(rows[i].id);
  // The store's ids come first, sorted, followed by the project skill that appears nowhere else.
  EXPECT_EQ(tail, (std::vector<std::string>{"code-audit", "web-dev", "release-notes"}));

  // A custom row has nothing but its id to go by: the role is the id with its dash turned into a
  // space, and department, model and avatar are defaults. Fields not set here have to keep their
  // initial values.
  SkillInfo expected;
  expected.id = "code-audit";
  expected.role = "code audit";
  expected.department = "custom";
  expected.model = "sonnet";
  expected.avatar = "\U0001F9E9";
  expected.person = names::fixed("code-audit", "fr");
  EXPECT_EQ(rows[24], expected);
  EXPECT_EQ(json::compact(rows[24].to_json()),
            R"({"id":"code-audit","role":"code audit","department":"custom","model":"sonnet",)"
            R"("avatar":"🧩","suggested":false,"person":")" +
                expected.person + R"("})");
}

TEST_F(CatalogTest, ProjectAgentsComeFirstAndReplaceTheirId) {
  // The id comes from the front matter, not from the file name "go". The description is taken
  // apart: "Ada" is the person, the words in brackets are the role, and what follows the long dash
  // is not part of either.
  agent("go.md", "---\nname: go-dev\ndescription: Ada (Go lead) — owns the server\n---\nBody.");
  // Without a `name` line the id falls back to the file name. The description has no brackets, so
  // all of it becomes the role, the person is the id with a capital, and the department is taken
  // from the quoted word in the body.
  agent("auditor.md", "---\ndescription: Checks things\nmodel: opus\n---\npole « Qualité » team");
  store.publish("auditor", "Stored text of the same id.");

  std::vector<SkillInfo> rows = skills::catalog(project, store, {"go"}, "en");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "auditor");
  EXPECT_EQ(rows[0].role, "Checks things");
  EXPECT_EQ(rows[0].department, "Qualité");
  EXPECT_EQ(rows[0].model, "opus");
  EXPECT_EQ(rows[0].person, "Auditor");
  EXPECT_EQ(rows[0].name, "Auditor");
  // An agent is suggested whatever the detected stack is: this one has no link to Go.
  EXPECT_TRUE(rows[0].suggested);
  EXPECT_EQ(rows[0].avatar, "\U0001F9E9");
  EXPECT_EQ(rows[0].controller, std::nullopt);

  EXPECT_EQ(rows[1].id, "go-dev");
  EXPECT_EQ(rows[1].role, "Go lead");
  EXPECT_EQ(rows[1].person, "Ada");
  // Default department and model for an agent whose file names neither.
  EXPECT_EQ(rows[1].department, "project");
  EXPECT_EQ(rows[1].model, "sonnet");
  // An agent row carries no controller, even under the id of a built-in skill.
  EXPECT_EQ(rows[1].controller, std::nullopt);

  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(), [](const SkillInfo& r) { return r.id == "go-dev"; }),
      1);
  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(), [](const SkillInfo& r) { return r.id == "auditor"; }),
      1);
  // Two agents plus 23 built-in rows: go-dev is replaced, not repeated. The stored text under
  // "auditor" adds no row either.
  EXPECT_EQ(rows.size(), 2u + 23u);
}

TEST_F(CatalogTest, RolePromptSourcesAndBlocks) {
  auto prompt = [&](std::string_view id) { return skills::prompt(project, store, id); };
  // Goes through `builtin_text` rather than the bare prompt, so the expectation would still hold
  // if this row were given the energy sentence.
  std::string frontend = skills::builtin_text(skills::builtin("frontend-dev"));
  // The former id is mapped before the lookup, and the work block follows after one blank line.
  EXPECT_EQ(prompt("web-dev"), frontend + "\n\n" + std::string(kCode));

  // The store's version keeps its final line feed; the block follows the row, not the text.
  store.publish("go-review", "  Review Go my way.  ");
  EXPECT_EQ(prompt("go-review"), "Review Go my way.\n\n\n" + std::string(kReview));

  // The project manager and the local model get their text alone, with no work block behind it.
  EXPECT_EQ(prompt("chef"), std::string(skills::builtin("chef").prompt));
  EXPECT_EQ(prompt("system-one"), std::string(kSystemOne));
  // Shows the full order of a built text: prompt, energy sentence on the same line, blank line,
  // work block.
  EXPECT_EQ(prompt("hardware-dev"), std::string(skills::builtin("hardware-dev").prompt) +
                                        std::string(kEnergy) + "\n\n" + std::string(kCode));
  EXPECT_EQ(prompt("finance"),
            std::string(skills::builtin("finance").prompt) + "\n\n" + std::string(kDocument));
  EXPECT_EQ(prompt("nobody"), std::nullopt);
  // Joined to the store's root, this path would lead to the go-review skill published above. The
  // lookup answers with nothing here, where the store itself would throw for such an id.
  EXPECT_EQ(prompt("../skills/go-review"), std::nullopt);

  // A project skill beats the store, which beats the built-in text.
  store.publish("go-dev", "Stored Go.");
  EXPECT_EQ(prompt("go-dev"), "Stored Go.\n\n\n" + std::string(kCode));
  project_skill("go-dev", "Project Go.\n");
  // Three line feeds, as with a stored text, but for another reason: here the final one comes from
  // the project file itself, which is used as written.
  EXPECT_EQ(prompt("go-dev"), "Project Go.\n\n\n" + std::string(kCode));
  project_skill("release-notes", "Notes.");
  // This file has no final line feed and none is added, so just the blank line separates it from
  // the block. An id without a built-in row gets the code block.
  EXPECT_EQ(prompt("release-notes"), "Notes.\n\n" + std::string(kCode));
  // The id is mapped to "designer" before project skills are looked up, so a file under the former
  // name is not found and the built-in text is used.
  project_skill("ui-designer", "Designer, my way.");
  EXPECT_EQ(prompt("ui-designer"),
            std::string(skills::builtin("designer").prompt) + "\n\n" + std::string(kDocument));

  // A rolled-back store keeps serving the pointer's version.
  store.publish("rust-dev", "v1");
  store.publish("rust-dev", "v2");
  store.rollback("rust-dev", 1);
  EXPECT_EQ(prompt("rust-dev"), "v1\n\n\n" + std::string(kCode));
}

TEST_F(CatalogTest, ProjectAgentPromptStandsAlone) {
  // An agent can replace even the project manager. Its prompt is the body after the front matter,
  // with no work block added.
  agent("chef.md", "---\nname: chef\n---\nRun the team our way.");
  agent("web.md", "---\nname: web-dev\n---\nOur web person.");
  EXPECT_EQ(skills::prompt(project, store, "chef"), "Run the team our way.");
  // The agent id is matched as given, before the former ids are mapped.
  EXPECT_EQ(skills::prompt(project, store, "web-dev"), "Our web person.");
  // The mapping does not run backwards: an agent named with the former id is not used when the
  // current id is asked for.
  EXPECT_EQ(skills::prompt(project, store, "frontend-dev"),
            skills::builtin_text(skills::builtin("frontend-dev")) + "\n\n" + std::string(kCode));
}

}  // namespace
