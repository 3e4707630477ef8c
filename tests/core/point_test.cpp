/*
 * Checks the project board that Point::build derives from a list of tasks: rows grouped by status,
 * counts, minutes left, the latest due time and the newest changes. Most cases go through task and
 * build, which fix the clock at kNow so that expected numbers can be worked out by hand. The later
 * tests save a board through Memory, compare the file byte for byte and read it back, and expect
 * no value from a text that breaks the format. The cap on a summary's length is checked on its
 * own.
 */
#include "core/point.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNow = 10'000'000'000;
// Times are in milliseconds, so this is one minute. A due time is started_at plus the estimate
// times kMin.
constexpr std::uint64_t kMin = 60'000;

Task task(std::string id, TaskStatus status, std::optional<std::uint32_t> estimate = {},
          std::optional<std::uint64_t> started = {}, std::uint64_t updated = 1) {
  Task t;
  t.id = std::move(id);
  t.title = "title " + t.id;
  t.assignee = "dev";
  t.status = status;
  t.estimate_minutes = estimate;
  t.started_at = started;
  t.updated_at = updated;
  return t;
}

// Passed to Point::build to turn an assignee's id into a display name. The prefix tells a
// looked-up name from a raw id.
std::string upper(const std::string& id) { return "Name of " + id; }

Point build(const std::vector<Task>& tasks, std::vector<std::string> decisions = {},
            std::vector<ReportView> reports = {}) {
  return Point::build(tasks, decisions, reports, upper, std::nullopt, kNow);
}

std::vector<std::string> ids(const std::vector<PointTask>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

using S = TaskStatus;

}  // namespace

TEST(Point, RemainingMinutesAndEta) {
  struct Case {
    const char* name;
    std::vector<Task> tasks;
    std::uint32_t remaining;
    std::optional<std::uint64_t> eta;
  };
  // Twenty and a half minutes before kNow. Of 60 estimated minutes 39.5 are left and 39 is
  // expected, so a part of a minute is dropped.
  const std::uint64_t started = kNow - 20 * kMin - 30'000;
  const Case cases[] = {
      {"nothing", {}, 0, {}},
      {"todo counts whole, review nothing",
       {task("T-1", S::Todo, 90), task("T-2", S::Review, 30)}, 90, {}},
      {"in progress counts what is left",
       {task("T-1", S::InProgress, 60, started)}, 39, started + 60 * kMin},
      {"overdue adds nothing but keeps its eta",
       {task("T-1", S::InProgress, 60, kNow - 120 * kMin)}, 0, kNow - 60 * kMin},
      {"no start: whole estimate, no eta", {task("T-1", S::InProgress, 60)}, 60, {}},
      {"no estimate adds nothing",
       {task("T-1", S::Todo), task("T-2", S::InProgress, {}, started)}, 0, {}},
      {"closed tickets add nothing",
       {task("T-1", S::Done, 5), task("T-2", S::Failed, 5), task("T-3", S::Cancelled, 5)}, 0, {}},
      {"the latest due time is the eta",
       {task("T-1", S::InProgress, 30, kNow), task("T-2", S::InProgress, 10, kNow),
        task("T-3", S::Todo, 500)},
       540, kNow + 30 * kMin},
  };
  for (const auto& c : cases) {
    Point p = build(c.tasks);
    EXPECT_EQ(p.remaining_minutes, c.remaining) << c.name;
    EXPECT_EQ(p.eta, c.eta) << c.name;
  }
}

TEST(Point, RowsListsAndCounts) {
  std::vector<Task> tasks;
  // Update times run from 101 to 112, and twelve tasks are two more than the done list holds.
  for (int i = 1; i <= 12; ++i)
    tasks.push_back(task(fmt::format("D-{}", i), S::Done, {}, {}, 100 + static_cast<unsigned>(i)));
  tasks[3].updated_at = tasks[4].updated_at = 500;  // a tie keeps store order
  tasks.push_back(task("T-1", S::InProgress, 60, 7, 50));
  tasks.push_back(task("T-2", S::Todo, {}, {}, 40));
  // An empty assignee must give an empty assignee_name, without the prefix that the lookup would
  // add.
  tasks.back().assignee = "";
  tasks.push_back(task("T-3", S::Review, {}, {}, 30));
  tasks.push_back(task("T-4", S::Failed, {}, {}, 20));
  tasks.push_back(task("T-5", S::Cancelled, {}, {}, 1000));
  tasks.push_back(task("T-6", S::InProgress, {}, 7, 10));

  Point p = build(tasks);
  EXPECT_EQ(p.counts, (Counts{1, 2, 1, 1, 12}));
  EXPECT_EQ(ids(p.done), (std::vector<std::string>{"D-4", "D-5", "D-12", "D-11", "D-10", "D-9",
                                                    "D-8", "D-7", "D-6", "D-3"}));
  // Status does not matter here, so the cancelled T-5 leads with 1000. D-4 and D-5 follow at 500,
  // then D-12 at 112 down to D-6 at 106, which takes the tenth and last place.
  EXPECT_EQ(ids(p.recent), (std::vector<std::string>{"T-5", "D-4", "D-5", "D-12", "D-11", "D-10",
                                                      "D-9", "D-8", "D-7", "D-6"}));
  EXPECT_EQ(ids(p.in_progress), (std::vector<std::string>{"T-1", "T-6"}));
  EXPECT_EQ(ids(p.todo), std::vector<std::string>{"T-2"});
  EXPECT_EQ(ids(p.review), std::vector<std::string>{"T-3"});
  EXPECT_EQ(ids(p.blocked), std::vector<std::string>{"T-4"});

  PointTask row = p.in_progress[0];
  EXPECT_EQ(row, (PointTask{"T-1", "title T-1", S::InProgress, "dev", "Name of dev", 60,
                            7 + 60 * kMin, 50}));
  EXPECT_FALSE(p.in_progress[1].due_at);
  EXPECT_EQ(p.todo[0].assignee_name, "");
  EXPECT_EQ(p.updated_at, kNow);
}

// The front of each list is kept, six decisions and three reports, so a caller has to pass them
// newest first.
TEST(Point, KeepsTheNewestDecisionsAndReports) {
  std::vector<std::string> decisions;
  std::vector<ReportView> reports;
  for (int i = 0; i < 7; ++i) decisions.push_back(fmt::format("d{}", i));
  for (int i = 0; i < 5; ++i) reports.push_back({fmt::format("r{}", i), "t", "c"});
  Point p = build({}, decisions, reports);
  EXPECT_EQ(p.decisions, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5"}));
  EXPECT_EQ(p.reports, (std::vector<ReportView>{reports[0], reports[1], reports[2]}));
  Summary s{"texte", 3};
  EXPECT_EQ(Point::build({}, {}, {}, upper, s, kNow).summary, s);
}

// The bound is exclusive: since(30) leaves out T-1, changed at exactly 30. A caller can pass the
// newest time it has seen without getting that row again.
TEST(Point, Since) {
  Point p = build({task("T-1", S::Todo, {}, {}, 30), task("T-2", S::Done, {}, {}, 20),
                   task("T-3", S::Todo, {}, {}, 10)});
  EXPECT_TRUE(p.since(30).empty());
  EXPECT_EQ(ids(p.since(15)), (std::vector<std::string>{"T-1", "T-2"}));
  EXPECT_EQ(p.since(0), p.recent);
}

TEST(Point, CapSummary) {
  // 800 bytes in 400 letters. In the last case the 999-character prefix takes 800 + 599 = 1399
  // bytes, so the blank at byte 850 is past the half, though character 450 is not.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\u00e9";
  std::string hundred_then_blank = std::string(100, 'a') + " " + std::string(1400, 'b');
  struct Case {
    const char* name;
    std::string text, capped;
  };
  // A text that is too long keeps at most 999 characters, which leaves room for the ellipsis. In
  // hundred_then_blank the only blank is at 100, and cutting there would lose most of the text, so
  // the cut stays at 999.
  const Case cases[] = {
      {"trimmed", " \u00a0 Bien avancé \n", "Bien avancé"},
      {"1000 characters stay whole", std::string(998, 'x') + "\u00e9\u00e9",
       std::string(998, 'x') + "\u00e9\u00e9"},
      {"no blank: cut at 999", std::string(1500, 'x'), std::string(999, 'x') + "\u2026"},
      {"a blank too early does not count", hundred_then_blank,
       hundred_then_blank.substr(0, 999) + "\u2026"},
      {"cut at the last blank of the second half, blanks before it dropped",
       std::string(600, 'a') + " \t " + std::string(500, 'b'), std::string(600, 'a') + "\u2026"},
      // Byte offsets decide: after 400 two-byte letters, a blank at character 450 (of 999)
      // lies past half of the prefix's bytes.
      {"half is measured in bytes", accents + std::string(50, 'a') + " " + std::string(700, 'b'),
       accents + std::string(50, 'a') + "\u2026"},
  };
  for (const auto& c : cases) {
    std::string got = cap_summary(c.text);
    EXPECT_EQ(got, c.capped) << c.name;
    EXPECT_LE(count_chars(got), 1000u) << c.name;
  }
}

TEST(Point, FileIsTheBoardInDeclaredOrder) {
  TempDir dir;
  Memory memory(dir.path());
  EXPECT_FALSE(memory.point());
  // T-1 is due at 7 + 60 * 60000 = 3600007. With the clock at 100 that is just short of 60 minutes
  // away, hence 59 in the file.
  Point p = Point::build({task("T-1", S::InProgress, 60, 7, 50), task("T-2", S::Done, {}, {}, 9)},
                         {"2024-01-01 \u2014 d"}, {{"2024-01-01", "T", "c"}}, upper,
                         Summary{"Résumé", 5}, 100);
  memory.save_point(p);
  // Key order and indentation are part of what is compared. T-2 has no estimate, so its
  // estimateMinutes and dueAt are left out and not written as null.
  EXPECT_EQ(read_text(memory.dir() / "point.json"), R"({
  "updatedAt": 100,
  "summary": {
    "text": "Résumé",
    "at": 5
  },
  "counts": {
    "todo": 0,
    "inProgress": 1,
    "review": 0,
    "blocked": 0,
    "done": 1
  },
  "inProgress": [
    {
      "id": "T-1",
      "title": "title T-1",
      "status": "inProgress",
      "assignee": "dev",
      "assigneeName": "Name of dev",
      "estimateMinutes": 60,
      "dueAt": 3600007,
      "updatedAt": 50
    }
  ],
  "review": [],
  "blocked": [],
  "todo": [],
  "done": [
    {
      "id": "T-2",
      "title": "title T-2",
      "status": "done",
      "assignee": "dev",
      "assigneeName": "Name of dev",
      "updatedAt": 9
    }
  ],
  "remainingMinutes": 59,
  "eta": 3600007,
  "recent": [
    {
      "id": "T-1",
      "title": "title T-1",
      "status": "inProgress",
      "assignee": "dev",
      "assigneeName": "Name of dev",
      "estimateMinutes": 60,
      "dueAt": 3600007,
      "updatedAt": 50
    },
    {
      "id": "T-2",
      "title": "title T-2",
      "status": "done",
      "assignee": "dev",
      "assigneeName": "Name of dev",
      "updatedAt": 9
    }
  ],
  "decisions": [
    "2024-01-01 — d"
  ],
  "reports": [
    {
      "date": "2024-01-01",
      "title": "T",
      "content": "c"
    }
  ]
})");
  EXPECT_EQ(memory.point(), p);
  // Written through a temporary file that the rename consumed.
  EXPECT_EQ(std::distance(fs::directory_iterator(memory.dir()), fs::directory_iterator()), 1);

  Point empty = build({});
  EXPECT_EQ(json::compact(empty.to_json()),
            R"({"updatedAt":10000000000,"counts":{"todo":0,"inProgress":0,"review":0,"blocked":0,)"
            R"("done":0},"inProgress":[],"review":[],"blocked":[],"todo":[],"done":[],)"
            R"("remainingMinutes":0,"recent":[],"decisions":[],"reports":[]})");
}

TEST(Point, StoredBoardMustBeValid) {
  // Each marker is where a case inserts its text. A value for @ROW starts with a comma and one for
  // @EXTRA ends with one, or the JSON would break for a reason other than the one being tested.
  const std::string good =
      R"({"updatedAt":1,"counts":{"todo":0,"inProgress":0,"review":0,"blocked":0,"done":1},)"
      R"("inProgress":[],"review":[],"blocked":[],"todo":[],)"
      R"("done":[{"id":"T-1","title":"t","status":"done","assignee":"","assigneeName":"",)"
      R"("updatedAt":2@ROW}],"remainingMinutes":@MIN,@EXTRA"recent":[],"decisions":[@DEC],)"
      R"("reports":[@REP]})";
  struct Case {
    const char* name;
    const char* row = "";
    const char* minutes = "0";
    const char* extra = "";
    const char* decisions = "";
    const char* reports = "";
    const char* after = "";
    bool valid = false;
  };
  // Unknown keys are ignored and null stands for an absent optional value. 4294967295 is the
  // largest 32-bit unsigned number; one more must be refused, not wrapped to 0.
  const Case cases[] = {
      {.name = "plain", .valid = true},
      {.name = "unknown keys and nulls",
       .row = R"(,"estimateMinutes":null,"dueAt":null,"mood":1)",
       .extra = R"("eta":null,"summary":null,"extra":[1],)",
       .after = " \n",
       .valid = true},
      {.name = "largest minutes", .minutes = "4294967295", .valid = true},
      {.name = "minutes past 32 bits", .minutes = "4294967296"},
      {.name = "estimate past 32 bits", .row = R"(,"estimateMinutes":4294967296)"},
      {.name = "negative", .minutes = "-1"},
      {.name = "repeated key", .extra = R"("eta":1,"eta":2,)"},
      {.name = "summary without at", .extra = R"("summary":{"text":"x"},)"},
      {.name = "decision not a text", .decisions = "1"},
      {.name = "report without content", .reports = R"({"date":"d","title":"t"})"},
      {.name = "repeated key in a row", .row = R"(,"title":"again")"},
      {.name = "unknown status", .row = R"(,"status":"Done")"},
      {.name = "text after the object", .after = "{}"},
  };
  auto fill = [&](const Case& c) {
    std::string text = good;
    // Every marker must be present in the template: if find fails, replace throws
    // std::out_of_range.
    for (auto [key, value] : {std::pair{"@ROW", c.row}, {"@MIN", c.minutes}, {"@EXTRA", c.extra},
                              {"@DEC", c.decisions}, {"@REP", c.reports}})
      text.replace(text.find(key), std::string_view(key).size(), value);
    return text + c.after;
  };
  for (const auto& c : cases) {
    std::string text = fill(c);
    TempDir dir;
    Memory memory(dir.path());
    write_text(memory.dir() / "point.json", text);
    EXPECT_EQ(memory.point().has_value(), c.valid) << c.name << ": " << text;
  }

  TempDir dir;
  Memory memory(dir.path());
  // The byte 0xff never occurs in UTF-8. It sits in an ordinary literal because a raw one would
  // keep the backslash as text.
  write_text(memory.dir() / "point.json",
             R"({"updatedAt":1,"counts":{"todo":0,"inProgress":0,"review":0,"blocked":0,)"
             R"("done":0},"inProgress":[],"review":[],"blocked":[],"todo":[],"done":[],)"
             R"("remainingMinutes":0,"recent":[],"decisions":[")" "\xff" R"("],"reports":[]})");
  EXPECT_FALSE(memory.point());
  std::string without_recent = fill(cases[0]);
  // 12 is the length of the key, its empty list and the comma, so what remains is still valid JSON
  // and only the missing key can be the reason for refusal.
  without_recent.replace(without_recent.find(R"("recent":[],)"), 12, "");
  write_text(memory.dir() / "point.json", without_recent);
  EXPECT_FALSE(memory.point());
  write_text(memory.dir() / "point.json", "[]");
  EXPECT_FALSE(memory.point());
  fs::remove(memory.dir() / "point.json");
  // A directory under the file's name must read as no board. The file has to go first, since
  // create_directory fails on an existing file.
  fs::create_directory(memory.dir() / "point.json");
  EXPECT_FALSE(memory.point());
}
