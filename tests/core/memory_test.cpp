/*
 * Exercises the project memory kept under ".pelko/memory": the ticket list, the decision log, the
 * reports, and the briefing and view built from them. Most tests build a Project on a temporary
 * folder, seed files as raw text or through Memory, call one method, then compare the exact bytes
 * on disk or read the values back. Seeding past Memory is what lets invalid input, links and odd
 * names reach the readers. The race tests give each thread its own Memory on one shared folder, so
 * the files are the state they contend for.
 */
#include "core/memory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/time.hpp"
#include "support/errors.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::error_of;
using pelko::test::read_text;
using pelko::test::ScopedEnv;
using pelko::test::TempDir;
using pelko::test::write_text;

namespace {

namespace fs = std::filesystem;

// A ticket object as "tasks.json" holds it, with the required keys only.
std::string ticket(std::string_view id, std::string_view extra = "",
                   std::string_view status = "todo") {
  // `extra` is pasted in unescaped after the value of "updatedAt", so it must be empty or start
  // with a comma: `,"reworks":-1` gives `"updatedAt":2,"reworks":-1}`. Doubled braces are how fmt
  // prints a literal one.
  return fmt::format(
      R"({{"id":"{}","title":"t","brief":"b","assignee":"dev","status":"{}","createdAt":1,"updatedAt":2{}}})",
      id, status, extra);
}

// `dir` must stay declared before `memory`: members are built in declaration order and `memory`
// takes its path from `dir`. Destruction runs the other way, so the folder outlives the Memory
// that uses it.
struct Project {
  TempDir dir;
  Memory memory{dir.path()};
  fs::path file() const { return dir.path() / ".pelko" / "memory" / "tasks.json"; }
  // Writes around Memory on purpose, so a test can plant text that `save_tasks` would never
  // produce.
  void store(const std::string& text) {
    fs::create_directories(file().parent_path());
    write_text(file(), text);
  }
};

}  // namespace

TEST(TicketNumber, AcceptsOnlyPlainNumbers) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> number;
  };
  // One leading plus and leading zeros are accepted, so "T-+5" is 5 and "T-007" is 7, but a second
  // sign, a space, trailing letters or a lower-case prefix give no number. 4294967295 is the
  // largest 32-bit value; one more must yield nothing rather than wrap to 0.
  const Case cases[] = {
      {"T-1", 1u},       {"T-007", 7u},          {"T-+5", 5u},       {"T-4294967295", 4294967295u},
      {"T-", {}},        {"T-+", {}},            {"T--3", {}},       {"T-4294967296", {}},
      {"T-99999999999999999999", {}}, {"T-1a", {}}, {"t-1", {}},     {"X-9", {}},
      {"T- 1", {}},      {"T-++1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_number(c.id), c.number) << c.id;
}

TEST(Memory, FirstTicketCreatesTheFile) {
  Project p;
  // A missing file reads as an empty list; unlike a file with invalid text, it does not block the
  // write that follows.
  EXPECT_TRUE(p.memory.tasks().empty());
  Task t = p.memory.create_task("Page d'accueil", "Build it", "dev");
  EXPECT_EQ(t.id, "T-1");
  EXPECT_EQ(t.status, TaskStatus::Todo);
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_GT(t.created_at, 0u);
  // The comparison is byte for byte, so it also fixes the key order, the two-space indent, the
  // lack of a final newline and the omission of unset optional fields. `{0}` serves both times
  // because a new ticket starts with equal ones.
  EXPECT_EQ(read_text(p.file()), fmt::format(R"([
  {{
    "id": "T-1",
    "title": "Page d'accueil",
    "brief": "Build it",
    "assignee": "dev",
    "status": "todo",
    "createdAt": {0},
    "updatedAt": {0}
  }}
])",
                                             t.created_at));
  EXPECT_EQ(p.memory.tasks(), std::vector<Task>{t});
  // Written through a temporary file that the rename consumed.
  auto entries = std::distance(fs::directory_iterator(p.memory.dir()), fs::directory_iterator());
  EXPECT_EQ(entries, 1);
}

TEST(Memory, NumbersFollowTheHighestId) {
  Project p;
  // "X-9" and "T-abc" carry no number and are passed over, while the finished T-7 still counts, so
  // the next id is 8: neither 9 nor the list length plus one. The two odd ids stay in the file,
  // which makes five tickets in all.
  p.store("[" + ticket("T-1") + "," + ticket("T-7", "", "done") + "," + ticket("X-9") + "," +
          ticket("T-abc") + "]");
  EXPECT_EQ(p.memory.create_task("a", "b", "").id, "T-8");
  auto tasks = p.memory.tasks();
  ASSERT_EQ(tasks.size(), 5u);
  EXPECT_EQ(tasks.back().id, "T-8");
  EXPECT_EQ(tasks.back().assignee, "");
}

TEST(Memory, RewritesWithoutDefaultsOrUnknownKeys) {
  Project p;
  // An unknown key may even appear twice, whereas a repeated known key such as "title" makes the
  // file invalid. A null "branch" reads as unset, though a null "reworks" is refused.
  p.store("[" + ticket("T-1", R"(,"reworks":0,"files":[],"branch":null,"mood":"calm","mood":1)") +
          "]");
  p.memory.save_tasks(p.memory.tasks());
  EXPECT_EQ(read_text(p.file()), R"([
  {
    "id": "T-1",
    "title": "t",
    "brief": "b",
    "assignee": "dev",
    "status": "todo",
    "createdAt": 1,
    "updatedAt": 2
  }
])");
  // Saving no tickets leaves an empty array in the file instead of removing it.
  p.memory.save_tasks({});
  EXPECT_EQ(read_text(p.file()), "[]");
}

TEST(Memory, EveryFieldSurvivesAWrite) {
  Project p;
  Task t;
  t.id = "T-12";
  t.title = "Quote \" backslash \\ line\nbreak, accents éà ✓";
  t.brief = "";
  t.status = TaskStatus::Cancelled;
  t.branch = "feature/x";
  t.files = {"src/a.c", "b/ü.txt"};
  // Both this value and `created_at` are the largest of their width, 32 and 64 bits. A reader that
  // went through a double would return a different `created_at`, since 18446744073709551615 has no
  // exact double.
  t.reworks = 4294967295u;
  t.report = "done";
  t.created_at = 18446744073709551615ull;
  t.updated_at = 5;
  t.estimate_minutes = 30;
  t.started_at = 4;
  t.reviewer = "qa";
  // An empty review is a set value and must come back as such, distinct from no review at all.
  t.review = "";
  // The default Task has an empty id, and it is written and read back too: saving does not demand
  // a well-formed id.
  p.memory.save_tasks({t, Task{}});
  EXPECT_EQ(p.memory.tasks(), (std::vector<Task>{t, Task{}}));
  EXPECT_NE(read_text(p.file()).find("éà ✓"), std::string::npos);
}

TEST(Memory, InvalidFileReadsEmptyAndIsNeverOverwritten) {
  // One fault per entry, in order: a missing "createdAt", text after the array, an object at the
  // top, a repeated key, a negative count, a null count, a value one past 32 bits, a fraction, a
  // status in the wrong case, a number among the file names, a byte that is not UTF-8, and an
  // empty file. Where a sound T-1 precedes the fault, it is not salvaged: one bad ticket makes the
  // whole list unreadable.
  const std::string bad[] = {
      "[" + ticket("T-1") + ",{\"id\":\"T-2\",\"title\":\"t\",\"brief\":\"b\",\"assignee\":\"\","
                            "\"status\":\"todo\",\"updatedAt\":2}]",
      "[" + ticket("T-1") + "] []",
      ticket("T-1"),
      "[" + ticket("T-1", R"(,"title":"again")") + "]",
      "[" + ticket("T-1", R"(,"reworks":-1)") + "]",
      "[" + ticket("T-1", R"(,"reworks":null)") + "]",
      "[" + ticket("T-1", R"(,"estimateMinutes":4294967296)") + "]",
      "[" + ticket("T-1", R"(,"startedAt":1.5)") + "]",
      "[" + ticket("T-1", "", "Done") + "]",
      "[" + ticket("T-1", R"(,"files":["a",1])") + "]",
      "[{\"id\":\"T-1\",\"title\":\"\xff\",\"brief\":\"b\",\"assignee\":\"\",\"status\":\"todo\","
      "\"createdAt\":1,\"updatedAt\":2}]",
      "",
  };
  for (const std::string& text : bad) {
    Project p;
    p.store(text);
    // Reading hides the failure behind an empty list, so the writers must check for themselves.
    // Otherwise a caller that reads, appends and saves would replace the user's tickets with
    // almost nothing.
    EXPECT_TRUE(p.memory.tasks().empty()) << text;
    EXPECT_THROW(p.memory.create_task("a", "b", "c"), Error) << text;
    // Even a save that needs nothing from the old list checks the existing file first and refuses.
    EXPECT_THROW(p.memory.save_tasks({}), Error) << text;
    EXPECT_THROW(p.memory.update_task("T-1", task_change::Report{"r"}), Error) << text;
    EXPECT_EQ(read_text(p.file()), text);
  }

  Project p;
  p.store("[" + ticket("T-1", R"(,"reworks":-1)") + "]");
  try {
    p.memory.save_tasks({});
    FAIL() << "saved over an unreadable file";
  } catch (const Error& e) {
    // EXPECT_THROW cannot inspect the message, hence the explicit catch: the error has to name the
    // full path of the file.
    EXPECT_EQ(e.message(), p.file().string() + " invalide");
  }
}

TEST(Memory, NoNumberAfterTheLargest) {
  Project p;
  std::string text = "[" + ticket("T-4294967295") + "]";
  p.store(text);
  // Adding 1 to 4294967295 in 32 bits would wrap to 0 and hand out "T-0", so creation fails and
  // the list stays as it was.
  EXPECT_THROW(p.memory.create_task("a", "b", "c"), Error);
  EXPECT_EQ(read_text(p.file()), text);
}

TEST(Memory, BriefingGathersDecisionsReportsAndOpenTickets) {
  Project p;
  // With nothing stored there are no section titles either, just an empty string.
  EXPECT_EQ(p.memory.briefing(), "");

  fs::path dir = p.memory.dir();
  // A folder whose name sorts as the newest report; it must add no section to the briefing.
  fs::create_directories(dir / "cr" / "2024-01-04-folder.md");
  std::string decisions = "# Decisions\n\n";
  // The briefing keeps the last 40 of these 45, d6 to d45, and drops the carriage returns.
  for (int i = 1; i <= 45; ++i) decisions += fmt::format("- 2024-01-01 \u2014 d{}\r\n", i);
  // Neither line begins with a dash and a space, so neither counts as a decision, although they
  // come last.
  decisions += "not a decision\n-nor this\n";
  write_text(dir / "decisions.md", decisions);
  write_text(dir / "cr" / "2024-01-01-old.md", "# Old\n\nold\n");
  // 1509 characters but more bytes: the excerpt is cut at 1500 characters.
  std::string accents;
  for (int i = 0; i < 12; ++i) accents += "\u00e9";
  write_text(dir / "cr" / "2024-01-02-a.md", "# A\n\n" + std::string(1490, 'a') + "  " + accents);
  // Blank space around the whole text is trimmed, so this report appears as "# B\n\nbody".
  write_text(dir / "cr" / "2024-01-03-b.md", "  # B\n\nbody\n\n");
  std::vector<Task> tasks;
  // The first three states count as open; done, failed and cancelled tickets must not show up in
  // the briefing.
  const TaskStatus states[] = {TaskStatus::Todo,   TaskStatus::InProgress, TaskStatus::Review,
                               TaskStatus::Done,   TaskStatus::Failed,     TaskStatus::Cancelled};
  for (TaskStatus s : states) {
    Task t;
    t.id = fmt::format("T-{}", tasks.size() + 1);
    t.title = fmt::format("Ticket {}", to_string(s));
    t.assignee = s == TaskStatus::Todo ? "" : "dev";
    t.status = s;
    tasks.push_back(t);
  }
  p.memory.save_tasks(tasks);

  std::string want = "Decisions already made (follow them):\n";
  for (int i = 6; i <= 45; ++i)
    want += fmt::format("- 2024-01-01 \u2014 d{}{}", i, i < 45 ? "\n" : "");
  // The heading and its blank line take 5 characters, the letters 1490 and the spaces 2, which is
  // 1497. Three accents fit before 1500, and each is two bytes in UTF-8, hence 6 bytes. The older
  // "2024-01-01-old.md" is left out, and the reports kept run from older to newer.
  want += "\n\nReport 2024-01-02-a.md:\n# A\n\n" + std::string(1490, 'a') + "  " +
          accents.substr(0, 6);
  want += "\n\nReport 2024-01-03-b.md:\n# B\n\nbody";
  // The bracketed label is spelled differently from `to_string`, which supplies the titles here.
  // With no assignee the arrow and its trailing space remain.
  want += "\n\nOpen tasks:\n- T-1 [Todo] Ticket todo \u2192 \n- T-2 [InProgress] Ticket inProgress "
          "\u2192 dev\n- T-3 [Review] Ticket review \u2192 dev";
  EXPECT_EQ(p.memory.briefing(), want);
}

namespace {

// Runs `f(i)` on `n` threads released at the same moment.
template <class F>
void at_once(int n, F f) {
  std::latch start(n);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while threads run. The latch and `f` are
  // captured by reference, which holds because the joins below finish before either goes out of
  // scope.
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // No thread gets past this until all `n` have arrived; without it the first could finish
      // before the last was started, and the calls might never overlap.
      start.arrive_and_wait();
      f(i);
    });
  for (auto& t : threads) t.join();
}

std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, or a non-empty `to` would be inserted without end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(Memory, EveryTicketChangeAsStored) {
  // Every optional field except "reworks" is set, so a change that wrongly clears or keeps one
  // shows up in the stored text.
  const std::string before =
      R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
      R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":2,"estimateMinutes":30,)"
      R"("startedAt":3,"reviewer":"qa","review":"ok"})";
  namespace c = task_change;
  struct Case {
    const char* name;
    TaskChange change;
    // T-1 afterwards; @U stands for the new "updatedAt", @S for the new "startedAt".
    const char* after;
  };
  // Start replaces the assignee, status and start time but keeps the report and the earlier
  // review. SendBack drops report, reviewer and review, restarts the clock and raises "reworks"
  // from an absent 0 to 1. StartReview clears the old review, while Review with an empty text
  // stores an empty one. TurnRecorded merges file names without duplicates: "a" with "b", "a",
  // "c", "b" gives a, b, c.
  const Case cases[] = {
      {"start", c::Start{"web"},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"web","status":"inProgress","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":@S,"reviewer":"qa","review":"ok"})"},
      {"estimate", c::Estimate{45},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,"estimateMinutes":45,)"
       R"("startedAt":3,"reviewer":"qa","review":"ok"})"},
      {"no estimate", c::Estimate{std::nullopt},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,)"
       R"("startedAt":3,"reviewer":"qa","review":"ok"})"},
      {"cancel", c::SetStatus{TaskStatus::Cancelled},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"cancelled","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":3,"reviewer":"qa","review":"ok"})"},
      {"fail", c::SetStatus{TaskStatus::Failed},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"failed","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":3,"reviewer":"qa","review":"ok"})"},
      {"send back", c::SendBack{},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"inProgress","branch":"x",)"
       R"("files":["a"],"reworks":1,"createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":@S})"},
      {"report", c::Report{"r1"},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
       R"("files":["a"],"report":"r1","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":3,"reviewer":"qa","review":"ok"})"},
      {"review", c::Review{""},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":3,"reviewer":"qa","review":""})"},
      {"start review", c::StartReview{"qa-2"},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
       R"("files":["a"],"report":"r0","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":3,"reviewer":"qa-2"})"},
      {"turn recorded", c::TurnRecorded{"r2", {"b", "a", "c", "b"}},
       R"({"id":"T-1","title":"t","brief":"b","assignee":"dev","status":"review","branch":"x",)"
       R"("files":["a","b","c"],"report":"r2","createdAt":1,"updatedAt":@U,"estimateMinutes":30,)"
       R"("startedAt":3,"reviewer":"qa","review":"ok"})"},
  };
  for (const auto& k : cases) {
    Project p;
    // T-2 is there to show that changing one ticket leaves its neighbour alone.
    p.store("[" + before + "," + ticket("T-2") + "]");
    // The new times cannot be known in advance, so they are bounded by two clock readings and then
    // substituted into the expected text.
    std::uint64_t from = now_ms();
    Task t = p.memory.update_task("T-1", k.change);
    std::uint64_t to = now_ms();
    EXPECT_GE(t.updated_at, from) << k.name;
    EXPECT_LE(t.updated_at, to) << k.name;
    // 3 is the seeded start time; another value means the change restarted the ticket, and the new
    // time must then fall within this call.
    if (t.started_at != 3u) {
      EXPECT_GE(*t.started_at, from) << k.name;
      EXPECT_LE(*t.started_at, t.updated_at) << k.name;
    }
    std::string after = replace_all(k.after, "@U", std::to_string(t.updated_at));
    after = replace_all(after, "@S", std::to_string(t.started_at.value_or(0)));
    // Parsing keeps the keys in written order, so the comparison with the file checks their order
    // as well as their values.
    OrderedJson want = OrderedJson::parse("[" + after + "," + ticket("T-2") + "]");
    EXPECT_EQ(read_text(p.file()), json::pretty(want)) << k.name;
    // The returned ticket must equal the stored one, so callers can use it without reading again.
    EXPECT_EQ(p.memory.tasks().front(), t) << k.name;
  }
}

TEST(Memory, ChangesOnlyTheExactId) {
  Project p;
  std::string text = "[" + ticket("T-3") + "]";
  p.store(text);
  // Ids are matched with case, and a failed lookup must not rewrite the file.
  EXPECT_EQ(error_of([&] { p.memory.update_task("t-3", task_change::Report{"r"}); }),
            "tâche inconnue : t-3");
  EXPECT_EQ(read_text(p.file()), text);
  Project empty;
  EXPECT_EQ(error_of([&] { empty.memory.update_task("T-1", task_change::SendBack{}); }),
            "tâche inconnue : T-1");
  // A change to an unknown ticket must not create the list as a side effect.
  EXPECT_FALSE(fs::exists(empty.file()));
}

TEST(Memory, SimultaneousChangesLoseNothing) {
  Project p;
  p.memory.create_task("shared", "b", "dev");
  constexpr int kThreads = 8, kRounds = 10;
  at_once(kThreads, [&](int i) {
    // With separate objects, a lock held inside one Memory would not be enough to keep the read,
    // change and write of one thread apart from another's.
    Memory own(p.dir.path());  // another value for the same folder
    for (int r = 0; r < kRounds; ++r)
      own.update_task("T-1", task_change::TurnRecorded{"r", {fmt::format("f{}-{}", i, r)}});
    own.create_task(fmt::format("t{}", i), "b", "");
  });
  std::vector<Task> tasks = p.memory.tasks();
  // One shared ticket plus one per thread makes 9. The 8 × 10 distinct names must give 80 files on
  // the shared ticket; a write based on a stale read would lose some.
  ASSERT_EQ(tasks.size(), 1u + kThreads);
  EXPECT_EQ(tasks.front().files.size(), std::size_t{kThreads * kRounds});
  std::set<std::string> ids;
  for (const Task& t : tasks) ids.insert(t.id);
  // Two creators that read the same highest number would produce the same id, and the set would
  // come out smaller.
  EXPECT_EQ(ids.size(), tasks.size());
}

TEST(Memory, DecisionsAreDatedLinesUnderOneHeader) {
  Project p;
  std::string day = memory::day_of(now_ms());
  // Both texts are trimmed, and a reason that is blank after trimming adds no "(why: ...)" part.
  p.memory.record_decision("  Use SQLite ", " \t ");
  fs::path file = p.memory.dir() / "decisions.md";
  EXPECT_EQ(read_text(file), "# Decisions\n\n- " + day + " \u2014 Use SQLite\n");
  // An empty decision is still recorded, which leaves two spaces between the dash and the reason.
  p.memory.record_decision("", "  it is small ");
  p.memory.record_decision("Two\nlines", "");
  p.memory.record_decision("Three\n- lines", "");
  EXPECT_EQ(read_text(file), "# Decisions\n\n- " + day + " \u2014 Use SQLite\n- " + day +
                                 " \u2014  (why: it is small)\n- " + day + " \u2014 Two\nlines\n- " +
                                 day + " \u2014 Three\n- lines\n");
  // Entries come newest first, and the 0 limits the reports, not the decisions. Stored line breaks
  // are not escaped, so reading splits on them: "lines" after "Two" is dropped for lack of a dash,
  // while "- lines" after "Three" becomes an entry of its own.
  EXPECT_EQ(p.memory.view(0).decisions,
            (std::vector<std::string>{"lines", day + " \u2014 Three", day + " \u2014 Two",
                                      day + " \u2014  (why: it is small)",
                                      day + " \u2014 Use SQLite"}));
}

TEST(Memory, SimultaneousFirstDecisionsShareOneHeader) {
  Project p;
  // All eight may find no file yet, so checking for it and writing the header must not be
  // separable.
  at_once(8, [&](int i) { Memory(p.dir.path()).record_decision(fmt::format("d{}", i), ""); });
  std::string text = read_text(p.memory.dir() / "decisions.md");
  EXPECT_EQ(text.rfind("# Decisions\n\n", 0), 0u) << text;
  // Starting at 1 skips the header at the front and finds a second one if two writers each added
  // theirs.
  EXPECT_EQ(text.find("# Decisions", 1), std::string::npos) << text;
  EXPECT_EQ(p.memory.view(0).decisions.size(), 8u);
}

TEST(Memory, DaysAreUtc) {
  struct Case {
    std::uint64_t ms;
    const char* day;
  };
  // Pairs on either side of midnight: 86'399'999 is the last millisecond of day 0 and 86'400'000
  // the first of day 1. The others cover leap days, including the one in 2000, and a year of five
  // digits.
  const Case cases[] = {
      {0, "1970-01-01"},
      {86'399'999, "1970-01-01"},
      {86'400'000, "1970-01-02"},
      {951'782'400'000, "2000-02-29"},
      {1'709'251'199'999, "2024-02-29"},
      {1'709'251'200'000, "2024-03-01"},
      {253'402'300'800'000, "10000-01-01"},
  };
  // This zone is 14 hours ahead of UTC, so local time would turn 86'399'999 into 1970-01-02.
  ScopedEnv tz("TZ", "Pacific/Kiritimati");
  for (const auto& c : cases) EXPECT_EQ(memory::day_of(c.ms), c.day) << c.ms;
}

TEST(Memory, Slugs) {
  struct Case {
    std::string title, slug;
  };
  // Runs of other characters become one dash, with none kept at the start: both accented letters
  // of "Été" act as separators, leaving "t". The cut to 50 comes after that, so 49 letters, a dash
  // and "bcd" end in the dash. A title with nothing usable falls back to "report".
  const Case cases[] = {
      {"Fix: Login page (v2)!", "fix-login-page-v2"},
      {"Été 2024", "t-2024"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
      {"!?", "report"},
      {"", "report"},
      {std::string(70, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + " bcd", std::string(49, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory::slug(c.title), c.slug) << c.title;
}

TEST(Memory, ReportsTakeTheFirstFreeName) {
  Project p;
  std::string base = memory::day_of(now_ms()) + "-fix-login-page-v2";
  fs::path cr = p.memory.dir() / "cr";
  // The heading and body are trimmed and the file ends with one newline. The returned path is
  // relative to the project folder, not to the memory folder.
  EXPECT_EQ(p.memory.write_report("  Fix: Login page (v2)! ", "\n body \n"),
            ".pelko/memory/cr/" + base + ".md");
  EXPECT_EQ(read_text(cr / (base + ".md")), "# Fix: Login page (v2)!\n\nbody\n");
  EXPECT_EQ(p.memory.write_report("Fix: Login page (v2)!", "b"),
            ".pelko/memory/cr/" + base + "-2.md");
  fs::create_directory(cr / (base + "-3.md"));  // a folder takes a name too
  EXPECT_EQ(p.memory.write_report("Fix: Login page (v2)!", "c"),
            ".pelko/memory/cr/" + base + "-4.md");
  // Later reports with the same title must leave the first one's text untouched.
  EXPECT_EQ(read_text(cr / (base + ".md")), "# Fix: Login page (v2)!\n\nbody\n");
}

TEST(Memory, SimultaneousReportsGetOneFileEach) {
  Project p;
  constexpr int kWriters = 8;
  std::vector<std::string> paths(kWriters);
  // The vector is sized beforehand and each thread assigns its own element, so it needs no lock.
  // The shared title makes all of them compete for the same name.
  at_once(kWriters, [&](int i) {
    paths[i] = Memory(p.dir.path()).write_report("Same", fmt::format("body {}", i));
  });
  std::set<std::string> names(paths.begin(), paths.end());
  EXPECT_EQ(names.size(), std::size_t{kWriters});
  std::set<std::string> bodies;
  for (const auto& rel : paths) bodies.insert(read_text(p.dir.path() / rel));
  // Distinct paths alone would not show that each file kept its own text, so the contents are
  // counted too.
  EXPECT_EQ(bodies.size(), std::size_t{kWriters});
}

TEST(Memory, ViewShowsTheNewestReports) {
  Project p;
  fs::path cr = p.memory.dir() / "cr";
  fs::create_directories(cr / "2024-01-05-folder.md");
  // All leading hash marks are stripped from the title, and the content is trimmed at its ends but
  // keeps its inner line break.
  write_text(cr / "2024-01-01-a.md", "# # Hashes\n\n  body\nmore  \n");
  // Without a heading the first line serves as the title, and its carriage return is dropped.
  write_text(cr / "2024-01-01-a-2.md", "No heading\r\nline");
  write_text(cr / "2024-01-02-b.md", "# Single");
  write_text(cr / "2024-01-03-bad.md", "# \xff");
  write_text(cr / "notes.txt", "plain");

  // The limit counts entries before they are read: `view(4)` takes notes.txt, the folder, the bad
  // report and 2024-01-02-b.md, and returns the two that can be read.
  MemoryView all = p.memory.view(10);
  // Order is by full file name, descending. "notes.txt" sorts above the digits, and "-a.md" above
  // "-a-2.md" because a dot follows a dash in ASCII. The date is the start of the name, so "notes"
  // stands in for one.
  const std::vector<ReportView> want = {
      {"notes", "plain", ""},
      {"2024-01-02", "Single", ""},
      {"2024-01-01", "Hashes", "body\nmore"},
      {"2024-01-01", "No heading", "line"},
  };
  EXPECT_EQ(all.reports, want);
  EXPECT_TRUE(all.decisions.empty());
  // The folder and the unreadable report fill two of the three places.
  EXPECT_EQ(p.memory.view(4).reports, (std::vector<ReportView>{want[0], want[1]}));
  EXPECT_EQ(json::compact(p.memory.view(1).to_json()),
            R"({"decisions":[],"reports":[{"date":"notes","title":"plain","content":""}]})");
  Project empty;
  EXPECT_EQ(empty.memory.view(3), MemoryView{});
}

// A repository's links to the user's own files, in the memory's files and folders: nothing of
// them is read, neither into the briefing nor into the window's view. A linked report keeps
// its place among the newest, as any entry that does not read.
TEST(Memory, NothingIsReadThroughALink) {
  TempDir dir;
  // The targets hold well-formed decisions, reports and tickets, so following a link would produce
  // visible entries rather than fail for some other reason.
  write_text(dir / "secret", "- 2024-01-01 \u2014 the user's own\n");
  fs::create_directories(dir / "elsewhere");
  write_text(dir / "elsewhere/2024-01-09-x.md", "# the user's own");
  write_text(dir / "elsewhere/decisions.md", "- 2024-01-01 \u2014 the user's own\n");
  write_text(dir / "elsewhere/tasks.json", "[" + ticket("T-9") + "]");
  // The targets lie outside the project folder, so the project can be wiped between cases while
  // they remain.
  fs::path project = dir / "project";
  fs::path mem = project / ".pelko/memory";
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, fs::path>> links;  // from the memory folder → target
    std::vector<std::string> reports;                     // the view's titles, newest first
  } cases[] = {
      {"file links",
       {{"decisions.md", dir / "secret"},
        {"cr/2024-01-09-x.md", dir / "elsewhere/2024-01-09-x.md"},
        {"tasks.json", dir / "elsewhere/tasks.json"}},
       {"Own"}},
      {"the reports folder a link", {{"cr", dir / "elsewhere"}}, {}},
      {"the memory folder a link", {{"", dir / "elsewhere"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removal deletes a link itself and does not follow it, so the files in "elsewhere" survive
    // for the next case.
    fs::remove_all(project);
    write_text(mem / "cr/2024-01-01-own.md", "# Own\n");
    for (const auto& [name, target] : c.links) {
      fs::path at = name.empty() ? mem : mem / name;
      // A link cannot be created over an existing path. For "cr" and for the memory folder itself
      // this also removes the project's own report, which is why those cases expect no titles.
      fs::remove_all(at);
      fs::create_symlink(target, at);
    }
    Memory memory(project);
    std::string briefing = memory.briefing();
    EXPECT_EQ(briefing.find("the user's own"), std::string::npos) << briefing;
    MemoryView view = memory.view(3);
    EXPECT_TRUE(view.decisions.empty());
    std::vector<std::string> titles;
    for (const ReportView& r : view.reports) titles.push_back(r.title);
    EXPECT_EQ(titles, c.reports);
    EXPECT_TRUE(memory.load_tasks().empty());
  }
}
