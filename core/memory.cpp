#include "core/memory.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;

struct StatusName {
  TaskStatus status;
  std::string_view json;
  std::string_view agent;
};
constexpr std::array<StatusName, 6> kStatuses = {{
    {TaskStatus::Todo, "todo", "Todo"},
    {TaskStatus::InProgress, "inProgress", "InProgress"},
    {TaskStatus::Review, "review", "Review"},
    {TaskStatus::Done, "done", "Done"},
    {TaskStatus::Failed, "failed", "Failed"},
    {TaskStatus::Cancelled, "cancelled", "Cancelled"},
}};

const StatusName& names_of(TaskStatus s) { return kStatuses[static_cast<std::size_t>(s)]; }

constexpr std::size_t kBriefingDecisions = 40;
constexpr std::size_t kBriefingReports = 3;
constexpr std::size_t kReportExcerptChars = 1500;

// Whole file as UTF-8 text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  try {
    auto bytes = files::read_if_exists(path);
    if (bytes && is_utf8(*bytes)) return bytes;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The entries of "cr", whatever their kind, sorted by file name byte by byte; an
// unreadable folder gives none and an entry that fails to list is skipped.
std::vector<fs::path> report_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return entries;
}

std::vector<std::string> decision_section(const fs::path& dir) {
  auto text = read_text(dir / "decisions.md");
  if (!text) return {};
  std::vector<std::string> decisions;
  for (std::string_view line : lines_of(*text))
    if (line.starts_with("- ")) decisions.emplace_back(line);
  if (decisions.empty()) return {};
  std::size_t skip =
      decisions.size() > kBriefingDecisions ? decisions.size() - kBriefingDecisions : 0;
  std::vector<std::string> last(decisions.begin() + static_cast<std::ptrdiff_t>(skip),
                                decisions.end());
  return {"Decisions already made (follow them):\n" + join(last, "\n")};
}

std::vector<std::string> report_sections(const fs::path& dir) {
  std::vector<fs::path> entries = report_entries(dir / "cr");
  std::size_t from = entries.size() > kBriefingReports ? entries.size() - kBriefingReports : 0;
  std::vector<std::string> sections;
  for (std::size_t i = from; i < entries.size(); ++i) {
    std::error_code ec;
    if (fs::is_directory(entries[i], ec)) continue;
    auto text = read_text(entries[i]);
    if (!text) continue;
    sections.push_back(fmt::format("Report {}:\n{}", entries[i].filename().string(),
                                   trim(first_chars(*text, kReportExcerptChars))));
  }
  return sections;
}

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

}  // namespace

std::string_view to_string(TaskStatus s) { return names_of(s).json; }

std::string_view agent_name(TaskStatus s) { return names_of(s).agent; }

std::optional<TaskStatus> task_status_from(std::string_view s) {
  for (const auto& n : kStatuses)
    if (n.json == s) return n.status;
  return std::nullopt;
}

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
  std::string status = f.req<std::string>("status");
  auto parsed = task_status_from(status);
  if (!parsed)
    fail("unknown variant `{}` for field `status`, expected one of `todo`, `inProgress`, "
         "`review`, `done`, `failed`, `cancelled`",
         status);
  t.status = *parsed;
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

std::optional<std::uint32_t> ticket_number(std::string_view id) {
  if (!id.starts_with("T-")) return std::nullopt;
  std::string_view digits = id.substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

Memory::Memory(const std::filesystem::path& project) : dir_(project / ".pelko" / "memory") {}

std::filesystem::path Memory::tasks_path() const { return dir_ / "tasks.json"; }

std::vector<Task> Memory::load_tasks() const {
  fs::path path = tasks_path();
  return with_context(fmt::format("{} invalide", path.string()), [&] {
    std::vector<Task> tasks;
    auto text = files::read_if_exists(path);
    if (!text) return tasks;
    Json list = json::parse_strict(*text);
    if (!list.is_array()) fail("invalid type: expected an array of tickets");
    tasks.reserve(list.size());
    for (const Json& item : list) tasks.push_back(Task::from_json(item));
    return tasks;
  });
}

std::vector<Task> Memory::tasks() const {
  try {
    return load_tasks();
  } catch (const std::exception&) {
    return {};
  }
}

void Memory::write_tasks(const std::vector<Task>& tasks) const {
  files::create_dirs(dir_);
  files::write_atomic(tasks_path(), json::pretty(tasks_json(tasks)));
}

void Memory::save_tasks(const std::vector<Task>& tasks) const {
  // A file that exists but does not read holds tickets nobody has seen: refuse to
  // replace it rather than lose them.
  load_tasks();
  write_tasks(tasks);
}

Task Memory::create_task(std::string title, std::string brief, std::string assignee) const {
  std::vector<Task> tasks = load_tasks();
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

std::string Memory::briefing() const {
  std::vector<std::string> sections = decision_section(dir_);
  for (auto& s : report_sections(dir_)) sections.push_back(std::move(s));
  for (auto& s : open_task_section(tasks())) sections.push_back(std::move(s));
  return join(sections, "\n\n");
}

}  // namespace pelko
