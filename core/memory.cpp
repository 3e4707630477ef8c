/*
 * Keeps a project's tickets, decisions and reports as files in its memory folder, and turns them
 * into JSON, agent text or view objects. A ticket change loads the whole list, alters it in memory
 * and rewrites the file, all under one mutex per folder, so calls in the same process cannot
 * overwrite each other's work. Decisions are appended one line at a time under that same mutex,
 * while each report gets a file of its own and relies on exclusive creation instead. Reading for a
 * briefing or a view takes no lock. Content is read through `project_files`, starting from the
 * project folder, and written through `files`.
 */
#include "core/memory.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/project_files.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

// One row per state: `json` is the spelling stored in the tickets file, `agent` the one shown in
// briefings. Changing a `json` text makes tickets already stored with the old one fail to load.
struct StatusName {
  TaskStatus status;
  std::string_view json;
  std::string_view agent;
};
// Rows must stay in the enum's declaration order, because `names_of` uses the enum value as the
// index. A new state needs a row here and a larger array size.
constexpr std::array<StatusName, 6> kStatuses = {{
    {TaskStatus::Todo, "todo", "Todo"},
    {TaskStatus::InProgress, "inProgress", "InProgress"},
    {TaskStatus::Review, "review", "Review"},
    {TaskStatus::Done, "done", "Done"},
    {TaskStatus::Failed, "failed", "Failed"},
    {TaskStatus::Cancelled, "cancelled", "Cancelled"},
}};

// Plain indexing without a bounds check, so the value must be one of the declared states.
const StatusName& names_of(TaskStatus s) { return kStatuses[static_cast<std::size_t>(s)]; }

// These limits bound how much stored history a briefing carries: the last 40 decisions, and
// excerpts of the last 3 report entries.
constexpr std::size_t kBriefingDecisions = 40;
constexpr std::size_t kBriefingReports = 3;
constexpr std::size_t kReportExcerptChars = 1500;

// The memory's files, by their path from the project: read only as regular files inside it.
const fs::path kMemoryDir(memory::kFolder);
// Built from `kMemoryDir`, so it has to be defined after it; globals in one source file are
// initialised in order of definition.
const fs::path kDecisions = kMemoryDir / "decisions.md";
const fs::path kReports = kMemoryDir / "cr";

// Gives one section or none, so that `briefing` adds no heading without content. Lines not
// starting with "- ", such as the file's header, are not counted as decisions.
std::vector<std::string> decision_section(const fs::path& project) {
  auto text = project_files::read_text(project, kDecisions);
  if (!text) return {};
  std::vector<std::string> decisions;
  for (std::string_view line : lines_of(*text))
    if (line.starts_with("- ")) decisions.emplace_back(line);
  if (decisions.empty()) return {};
  // New decisions are appended at the end, so the oldest are dropped from the front: with 45
  // decisions `skip` is 5 and the 6th to the 45th remain, still oldest first. The comparison also
  // keeps the unsigned subtraction from wrapping when there are fewer than 40.
  std::size_t skip =
      decisions.size() > kBriefingDecisions ? decisions.size() - kBriefingDecisions : 0;
  std::vector<std::string> last(decisions.begin() + static_cast<std::ptrdiff_t>(skip),
                                decisions.end());
  return {"Decisions already made (follow them):\n" + join(last, "\n")};
}

// The entries of "cr", whatever their kind, sorted by name byte by byte; one that does not
// read as text (a folder, a link) still takes its place.
std::vector<std::string> report_sections(const fs::path& project) {
  std::vector<std::string> entries = project_files::entries(project, kReports);
  // Names written by `write_report` begin with the day as YYYY-MM-DD, so byte order puts later
  // days last and the tail of the list holds the newest. With 5 entries `from` is 2, and entries
  // 2, 3 and 4 are tried.
  std::size_t from = entries.size() > kBriefingReports ? entries.size() - kBriefingReports : 0;
  std::vector<std::string> sections;
  for (std::size_t i = from; i < entries.size(); ++i) {
    auto text = project_files::read_text(project, kReports / entries[i]);
    if (!text) continue;
    sections.push_back(fmt::format("Report {}:\n{}", entries[i],
                                   trim(first_chars(*text, kReportExcerptChars))));
  }
  return sections;
}

// Keeps the order of the tickets file and leaves out done, failed and cancelled tickets; with no
// open ticket there is no section at all.
std::vector<std::string> open_task_section(const std::vector<Task>& tasks) {
  std::vector<std::string> lines;
  for (const Task& t : tasks)
    if (is_open(t.status))
      lines.push_back(
          fmt::format("- {} [{}] {} \u2192 {}", t.id, agent_name(t.status), t.title, t.assignee));
  if (lines.empty()) return {};
  return {"Open tasks:\n" + join(lines, "\n")};
}

OrderedJson tasks_json(const std::vector<Task>& tasks) {
  OrderedJson list = OrderedJson::array();
  for (const Task& t : tasks) list.push_back(t.to_json());
  return list;
}

// One lock per memory folder for the whole process: `Memory` is a plain value, and two
// values for one project must still not interleave their read-modify-write sequences.
std::mutex& folder_lock(const fs::path& dir) {
  // The registry mutex guards only the map lookup and is released on return; the caller then locks
  // the folder's own mutex, so work in one folder does not hold up another. Entries are never
  // erased, which keeps the returned reference valid.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Resolving links and dot segments gives different spellings of one folder the same key, and it
  // also works before the folder exists. If it fails, a purely textual normalisation is used.
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = fs::absolute(dir, ec).lexically_normal();
  std::lock_guard guard(registry_mutex);
  auto& lock = locks[key.string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// Keeps the order of first appearance. Since each name is checked against the growing list, a
// duplicate inside `more` is also added only once.
void add_missing(std::vector<std::string>& files, const std::vector<std::string>& more) {
  for (const auto& f : more)
    if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
}

// Changes the ticket in memory only; `update_task` stamps the time and saves.
void apply(Task& t, const TaskChange& change) {
  namespace c = task_change;
  std::visit(
      [&t](const auto& ch) {
        using C = std::decay_t<decltype(ch)>;
        // The branches are chosen at compile time, as each one reads fields that only its own
        // alternative has. A new alternative of `TaskChange` needs a branch here: without one it
        // still compiles but changes nothing.
        if constexpr (std::is_same_v<C, c::Start>) {
          t.status = TaskStatus::InProgress;
          t.assignee = ch.assignee;
          t.started_at = now_ms();
        } else if constexpr (std::is_same_v<C, c::Estimate>) {
          t.estimate_minutes = ch.minutes;
        } else if constexpr (std::is_same_v<C, c::SetStatus>) {
          t.status = ch.status;
        } else if constexpr (std::is_same_v<C, c::SendBack>) {
          // The old report and review must go, or the new round would appear to have been reported
          // and reviewed already. The assignee, files and estimate stay.
          t.status = TaskStatus::InProgress;
          t.report.reset();
          t.reviewer.reset();
          t.review.reset();
          t.reworks += 1;
          t.started_at = now_ms();
        } else if constexpr (std::is_same_v<C, c::Report>) {
          t.report = ch.text;
        } else if constexpr (std::is_same_v<C, c::Review>) {
          t.review = ch.text;
        } else if constexpr (std::is_same_v<C, c::StartReview>) {
          t.reviewer = ch.reviewer;
          // The report is kept, since it belongs to the round now being reviewed; only the review
          // of an earlier pass is cleared.
          t.review.reset();
        } else if constexpr (std::is_same_v<C, c::TurnRecorded>) {
          t.report = ch.report;
          add_missing(t.files, ch.files);
        }
      },
      change);
}

constexpr std::string_view kDecisionsHeader = "# Decisions\n\n";

// Reverses the layout `write_report` gives a file: the day from the start of the name, the title
// from the first line, the rest as content. An empty text yields an empty title and content.
ReportView report_view(const fs::path& path, std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  ReportView r;
  // File names are bytes that need not be valid UTF-8, so they are converted before being cut and
  // later put into JSON.
  std::string stem = utf8_lossy(path.stem().string());
  r.date = first_chars(stem, 10);
  std::string_view title = lines.empty() ? std::string_view() : lines.front();
  while (title.starts_with("# ")) title.remove_prefix(2);
  r.title = std::string(title);
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < lines.size(); ++i) rest.emplace_back(lines[i]);
  r.content = trim(join(rest, "\n"));
  return r;
}

}  // namespace

std::string_view to_string(TaskStatus s) { return names_of(s).json; }

std::string_view agent_name(TaskStatus s) { return names_of(s).agent; }

std::optional<TaskStatus> task_status_from(std::string_view s) {
  for (const auto& n : kStatuses)
    if (n.json == s) return n.status;
  return std::nullopt;
}

// Throws on a state it does not know, which makes `load_tasks` reject the whole file instead of
// guessing a state that a later save would write back.
TaskStatus status_field(const json::Fields& f) {
  std::string status = f.req<std::string>("status");
  auto parsed = task_status_from(status);
  if (!parsed)
    fail("unknown variant `{}` for field `status`, expected one of `todo`, `inProgress`, "
         "`review`, `done`, `failed`, `cancelled`",
         status);
  return *parsed;
}

// What is left out here is what `from_json` fills with the same default, so a ticket survives a
// round trip unchanged. The two timestamps are written even when zero, because reading requires
// them.
OrderedJson Task::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["title"] = title;
  j["brief"] = brief;
  j["assignee"] = assignee;
  j["status"] = std::string(to_string(status));
  if (branch) j["branch"] = *branch;
  if (!files.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& f : files) a.push_back(f);
    j["files"] = std::move(a);
  }
  if (reworks != 0) j["reworks"] = reworks;
  if (report) j["report"] = *report;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  if (estimate_minutes) j["estimateMinutes"] = *estimate_minutes;
  if (started_at) j["startedAt"] = *started_at;
  if (reviewer) j["reviewer"] = *reviewer;
  if (review) j["review"] = *review;
  return j;
}

Task Task::from_json(const Json& v) {
  json::Fields f(v);
  Task t;
  t.id = f.req<std::string>("id");
  t.title = f.req<std::string>("title");
  t.brief = f.req<std::string>("brief");
  t.assignee = f.req<std::string>("assignee");
  t.status = status_field(f);
  t.branch = f.opt<std::string>("branch");
  t.files = f.get_or<std::vector<std::string>>("files", {});
  t.reworks = f.get_or<std::uint32_t>("reworks", 0);
  t.report = f.opt<std::string>("report");
  t.created_at = f.req<std::uint64_t>("createdAt");
  t.updated_at = f.req<std::uint64_t>("updatedAt");
  t.estimate_minutes = f.opt<std::uint32_t>("estimateMinutes");
  t.started_at = f.opt<std::uint64_t>("startedAt");
  t.reviewer = f.opt<std::string>("reviewer");
  t.review = f.opt<std::string>("review");
  return t;
}

// Gives nothing for ids of another form, which `create_task` then ignores when numbering. "T-007"
// and "T-+7" both give 7.
std::optional<std::uint32_t> ticket_number(std::string_view id) {
  if (!id.starts_with("T-")) return std::nullopt;
  std::string_view digits = id.substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `n` is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits, however long the id. "T-4294967296" is refused at its last digit.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

Memory::Memory(const std::filesystem::path& project)
    : project_(project), dir_(project / kMemoryDir) {}

std::filesystem::path Memory::tasks_path() const { return dir_ / "tasks.json"; }

// Takes no lock, so a caller that means to write back must already hold the folder's. One bad
// ticket fails the whole load, because a partial list written back would lose the others.
std::vector<Task> Memory::load_tasks() const {
  fs::path path = tasks_path();
  return with_context(fmt::format("{} invalide", path.string()), [&] {
    std::vector<Task> tasks;
    auto text = project_files::read(project_, kMemoryDir / "tasks.json");
    if (!text) return tasks;
    Json list = json::parse_strict(*text);
    if (!list.is_array()) fail("invalid type: expected an array of tickets");
    tasks.reserve(list.size());
    for (const Json& item : list) tasks.push_back(Task::from_json(item));
    return tasks;
  });
}

// For callers that only display or brief: errors become an empty list. Never build a write on this
// result, as it cannot tell a damaged file from an empty one.
std::vector<Task> Memory::tasks() const {
  try {
    return load_tasks();
  } catch (const std::exception&) {
    return {};
  }
}

// The caller must hold the folder lock. This does not take it itself, since `std::mutex` is not
// recursive and its callers already own it.
void Memory::write_tasks(const std::vector<Task>& tasks) const {
  files::create_dirs(dir_);
  files::write_atomic(tasks_path(), json::pretty(tasks_json(tasks)));
}

// Replaces the entire list with the caller's. The lock covers only the check and the write, so
// changes saved since the caller read its list are overwritten; `update_task` avoids that for a
// single ticket.
void Memory::save_tasks(const std::vector<Task>& tasks) const {
  std::lock_guard lock(folder_lock(dir_));
  // A file that exists but does not read holds tickets nobody has seen: refuse to
  // replace it rather than lose them.
  load_tasks();
  write_tasks(tasks);
}

Task Memory::create_task(std::string title, std::string brief, std::string assignee) const {
  std::lock_guard lock(folder_lock(dir_));
  std::vector<Task> tasks = load_tasks();
  // Numbering continues after the highest number, not the count, so gaps stay unused: T-1 and T-5
  // lead to T-6. An empty optional means no numbered ticket yet and leads to T-1.
  std::optional<std::uint32_t> highest;
  for (const Task& t : tasks)
    if (auto n = ticket_number(t.id); n && (!highest || *n > *highest)) highest = n;
  if (highest == std::numeric_limits<std::uint32_t>::max())
    fail("plus de numéro de ticket libre après T-{}", *highest);

  std::uint64_t now = now_ms();
  Task task;
  task.id = fmt::format("T-{}", highest ? *highest + 1 : 1);
  task.title = std::move(title);
  task.brief = std::move(brief);
  task.assignee = std::move(assignee);
  task.created_at = now;
  task.updated_at = now;
  tasks.push_back(task);
  write_tasks(tasks);
  return task;
}

Task Memory::update_task(const std::string& id, const TaskChange& change) const {
  std::lock_guard lock(folder_lock(dir_));
  std::vector<Task> tasks = load_tasks();
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  if (it == tasks.end()) fail("tâche inconnue : {}", id);
  // Only the first ticket with this id is changed. It is altered inside the loaded list, so a
  // failure before the write leaves the file as it was.
  apply(*it, change);
  it->updated_at = now_ms();
  write_tasks(tasks);
  return *it;
}

// Sections come in a fixed order: decisions, reports, open tickets. The lenient `tasks()` is used
// so that a damaged tickets file drops that section instead of failing the whole briefing.
std::string Memory::briefing() const {
  std::vector<std::string> sections = decision_section(project_);
  for (auto& s : report_sections(project_)) sections.push_back(std::move(s));
  for (auto& s : open_task_section(tasks())) sections.push_back(std::move(s));
  return join(sections, "\n\n");
}

void Memory::record_decision(std::string_view decision, std::string_view why) const {
  std::string reason = trim(why);
  std::string line = fmt::format("- {} \u2014 {}{}", memory::day_of(now_ms()), trim(decision),
                                 reason.empty() ? "" : fmt::format(" (why: {})", reason));
  fs::path path = dir_ / "decisions.md";
  // Under the folder lock, so that no line lands in a file whose creator has not written
  // the header yet.
  std::lock_guard lock(folder_lock(dir_));
  files::create_dirs(dir_);
  // The result is ignored on purpose: the file already existing is the usual case, and its lines
  // must be kept.
  files::create_exclusive(path, kDecisionsHeader);
  files::append_line(path, line);
}

std::string Memory::write_report(std::string_view title, std::string_view content) const {
  fs::path folder = dir_ / "cr";
  files::create_dirs(folder);
  std::string base = fmt::format("{}-{}", memory::day_of(now_ms()), memory::slug(title));
  std::string text = fmt::format("# {}\n\n{}\n", trim(title), trim(content));
  // Creating the file exclusively settles a name taken at the same moment by another call.
  std::string name = base + ".md";
  // A false result means the name is taken, so the next number is tried. With "x.md" and "x-2.md"
  // present, the third report becomes "x-3.md".
  for (std::uint64_t n = 2; !files::create_exclusive(folder / name, text); ++n)
    name = fmt::format("{}-{}.md", base, n);
  // The prefix is spelled out here, so it must be changed together with `memory::kFolder`.
  return ".pelko/memory/cr/" + name;
}

MemoryView Memory::view(std::size_t limit) const {
  MemoryView view;
  if (auto text = project_files::read_text(project_, kDecisions)) {
    std::vector<std::string_view> lines = lines_of(*text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->starts_with("- ")) view.decisions.emplace_back(it->substr(2));
  }
  std::vector<std::string> entries = project_files::entries(project_, kReports);
  std::size_t taken = 0;
  // `taken` advances even for an entry that cannot be read, so with a limit of 3 and a folder
  // among the last three names, two reports come back.
  for (auto it = entries.rbegin(); it != entries.rend() && taken < limit; ++it, ++taken)
    if (auto text = project_files::read_text(project_, kReports / *it))
      view.reports.push_back(report_view(*it, *text));
  return view;
}

OrderedJson ReportView::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["date"] = date;
  j["title"] = title;
  j["content"] = content;
  return j;
}

ReportView ReportView::from_json(const Json& v) {
  json::Fields f(v);
  return {f.req<std::string>("date"), f.req<std::string>("title"), f.req<std::string>("content")};
}

OrderedJson MemoryView::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["decisions"] = decisions;
  OrderedJson list = OrderedJson::array();
  for (const auto& r : reports) list.push_back(r.to_json());
  j["reports"] = std::move(list);
  return j;
}

namespace memory {

std::string slug(std::string_view title) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size())));
  // The root locale keeps the result independent of the machine's language settings, under which
  // some letters could lower-case differently.
  text.toLower(icu::Locale::getRoot());
  std::string lower;
  text.toUTF8String(lower);
  std::string out;
  bool hyphen = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      // A hyphen is only remembered here and written before the next kept character, so none
      // starts the slug and a run gives just one. Every byte of a non-ASCII letter counts as a
      // separator: "Été 2024" becomes "t-2024".
      hyphen = !out.empty();
      continue;
    }
    if (hyphen) out += '-';
    hyphen = false;
    out += c;
  }
  if (out.empty()) return "report";
  return out.substr(0, 50);
}

std::string day_of(std::uint64_t ms) {
  // Days to a proleptic Gregorian date (the civil-from-days algorithm), in 64 bits so that
  // any time has a day.
  std::int64_t z = static_cast<std::int64_t>(ms / 86'400'000) + 719468;
  // An era is 400 years, or 146097 days, and years are counted from 1 March so that a leap day
  // falls at the end. For 0 ms, `z` is 719468, `era` 4, `doe` 135080, `yoe` 369 and `doy` 306.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Turns months counted from March into calendar months; January and February belong to the next
  // calendar year. Continuing from 0 ms, `mp` is 10, the day 1, the month 1 and the year 369 +
  // 1600 + 1, giving 1970-01-01.
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace memory

}  // namespace pelko
