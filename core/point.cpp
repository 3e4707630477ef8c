/*
 * Turns a project's tickets into a status board, converts that board to and from JSON, and saves
 * and loads it through the memory folder. Point::build makes one row per ticket, files it by
 * status while adding up the work left, then counts, sorts and shortens the lists. Saving goes
 * through the to_json methods and loading through the matching from_json ones, so a key renamed on
 * one side must be renamed on the other. cap_summary stands apart from that path and shortens a
 * summary text.
 */
#include "core/point.hpp"

#include <algorithm>
#include <limits>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/project_files.hpp"

namespace pelko {
namespace {

constexpr std::size_t kListed = 10;
constexpr std::size_t kDecisions = 6;
constexpr std::size_t kReports = 3;
constexpr std::size_t kSummaryChars = 1000;
// Milliseconds in a minute: estimates are in minutes, while start, due and update times are in
// milliseconds.
constexpr std::uint64_t kMinute = 60'000;

template <class T>
OrderedJson list_json(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return list;
}

// A required list of records.
template <class T>
std::vector<T> read_list(const json::Fields& f, std::string_view key) {
  const Json& v = f.req_value(key);
  // One value of the wrong type, here or inside an item, fails the whole list; no item is skipped.
  if (!v.is_array()) fail("invalid type for field `{}`: expected a list", key);
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) out.push_back(T::from_json(item));
  return out;
}

std::optional<std::uint64_t> due_of(const Task& t) {
  if (t.status != TaskStatus::InProgress || !t.started_at || !t.estimate_minutes)
    return std::nullopt;
  // A 30-minute estimate started at 1'000'000 is due at 1'000'000 + 30 * 60'000 = 2'800'000.
  // kMinute is 64 bits wide, so the product is not computed in 32.
  return *t.started_at + *t.estimate_minutes * kMinute;
}

PointTask row_of(const Task& t, const Point::NameOf& name_of) {
  PointTask row;
  row.id = t.id;
  row.title = t.title;
  row.status = t.status;
  row.assignee = t.assignee;
  // An unassigned ticket gets an empty name without a call to name_of, which therefore never sees
  // an empty id.
  row.assignee_name = t.assignee.empty() ? std::string() : name_of(t.assignee);
  row.estimate_minutes = t.estimate_minutes;
  row.due_at = due_of(t);
  row.updated_at = t.updated_at;
  return row;
}

// Minutes of work a ticket still holds.
std::uint64_t remaining_of(const Task& t, std::uint64_t now) {
  // A ticket in review adds nothing, whatever its estimate, and neither does one without an
  // estimate.
  if (!t.estimate_minutes || !is_open(t.status) || t.status == TaskStatus::Review) return 0;
  if (t.status == TaskStatus::InProgress && t.started_at) {
    // due_of has a value here: the status, the start and the estimate it asks for have all been
    // checked by now.
    std::uint64_t due = *due_of(t);
    // Whole minutes, rounded down: 90'000 ms left count as 1. The comparison comes first because
    // the times are unsigned, and an overdue ticket would otherwise wrap to a huge number instead
    // of giving 0.
    return due > now ? (due - now) / kMinute : 0;
  }
  // Work without a running clock counts in full, including a ticket in progress that has no start
  // time.
  return *t.estimate_minutes;
}

// Newest "updatedAt" first, equal times in store order, the first 10.
std::vector<PointTask> newest(std::vector<PointTask> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PointTask& a, const PointTask& b) {
    return a.updated_at > b.updated_at;
  });
  // Guarded because resize would also lengthen a shorter list, padding it with blank rows.
  if (rows.size() > kListed) rows.resize(kListed);
  return rows;
}

template <class T>
std::vector<T> first(const std::vector<T>& items, std::size_t n) {
  // Takes from the front, so the newest entries are kept only if the caller passes them newest
  // first. A list shorter than n comes back whole.
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size()))};
}

}  // namespace

OrderedJson Summary::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["text"] = text;
  j["at"] = at;
  return j;
}

Summary Summary::from_json(const Json& v) {
  json::Fields f(v);
  return {f.req<std::string>("text"), f.req<std::uint64_t>("at")};
}

OrderedJson Counts::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["todo"] = todo;
  j["inProgress"] = in_progress;
  j["review"] = review;
  j["blocked"] = blocked;
  j["done"] = done;
  return j;
}

Counts Counts::from_json(const Json& v) {
  json::Fields f(v);
  // Filled by position: all five values have the same type, so an order different from the fields
  // of Counts would compile and swap the totals.
  return {f.req<std::uint64_t>("todo"), f.req<std::uint64_t>("inProgress"),
          f.req<std::uint64_t>("review"), f.req<std::uint64_t>("blocked"),
          f.req<std::uint64_t>("done")};
}

OrderedJson PointTask::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["title"] = title;
  j["status"] = std::string(to_string(status));
  j["assignee"] = assignee;
  j["assigneeName"] = assignee_name;
  // An absent value writes no key at all, which from_json reads back as absent; a 0 is written and
  // stays distinct from it.
  if (estimate_minutes) j["estimateMinutes"] = *estimate_minutes;
  if (due_at) j["dueAt"] = *due_at;
  j["updatedAt"] = updated_at;
  return j;
}

PointTask PointTask::from_json(const Json& v) {
  json::Fields f(v);
  PointTask row;
  row.id = f.req<std::string>("id");
  row.title = f.req<std::string>("title");
  row.status = status_field(f);
  row.assignee = f.req<std::string>("assignee");
  row.assignee_name = f.req<std::string>("assigneeName");
  row.estimate_minutes = f.opt<std::uint32_t>("estimateMinutes");
  row.due_at = f.opt<std::uint64_t>("dueAt");
  row.updated_at = f.req<std::uint64_t>("updatedAt");
  return row;
}

OrderedJson Point::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["updatedAt"] = updated_at;
  if (summary) j["summary"] = summary->to_json();
  j["counts"] = counts.to_json();
  j["inProgress"] = list_json(in_progress);
  j["review"] = list_json(review);
  j["blocked"] = list_json(blocked);
  j["todo"] = list_json(todo);
  j["done"] = list_json(done);
  j["remainingMinutes"] = remaining_minutes;
  if (eta) j["eta"] = *eta;
  j["recent"] = list_json(recent);
  j["decisions"] = decisions;
  j["reports"] = list_json(reports);
  return j;
}

Point Point::from_json(const Json& v) {
  json::Fields f(v);
  Point p;
  p.updated_at = f.req<std::uint64_t>("updatedAt");
  if (auto s = f.opt<Json>("summary")) p.summary = Summary::from_json(*s);
  p.counts = Counts::from_json(f.req_value("counts"));
  p.in_progress = read_list<PointTask>(f, "inProgress");
  p.review = read_list<PointTask>(f, "review");
  p.blocked = read_list<PointTask>(f, "blocked");
  p.todo = read_list<PointTask>(f, "todo");
  p.done = read_list<PointTask>(f, "done");
  p.remaining_minutes = f.req<std::uint32_t>("remainingMinutes");
  p.eta = f.opt<std::uint64_t>("eta");
  p.recent = read_list<PointTask>(f, "recent");
  p.decisions = f.req<std::vector<std::string>>("decisions");
  p.reports = read_list<ReportView>(f, "reports");
  return p;
}

Point Point::build(const std::vector<Task>& tasks, const std::vector<std::string>& decisions,
                   const std::vector<ReportView>& reports, const NameOf& name_of,
                   std::optional<Summary> summary, std::uint64_t now) {
  Point p;
  // Holds cancelled tickets too, which appear in no status list but can still show up in "recent".
  std::vector<PointTask> all;
  std::uint64_t remaining = 0;
  for (const Task& t : tasks) {
    PointTask row = row_of(t, name_of);
    remaining += remaining_of(t, now);
    switch (t.status) {
      case TaskStatus::Todo: p.todo.push_back(row); break;
      case TaskStatus::InProgress:
        // The latest due time among tickets in progress: 3000 and then 5000 give 5000, in either
        // order. With no due ticket it stays absent. It is not compared with `now`, so it can lie
        // in the past.
        if (row.due_at) p.eta = std::max(p.eta.value_or(0), *row.due_at);
        p.in_progress.push_back(row);
        break;
      case TaskStatus::Review: p.review.push_back(row); break;
      case TaskStatus::Done: p.done.push_back(row); break;
      case TaskStatus::Failed: p.blocked.push_back(row); break;
      case TaskStatus::Cancelled: break;
    }
    // The row is moved last, after the switch has copied it into its status list.
    all.push_back(std::move(row));
  }
  // Beyond 32 bits of minutes (thousands of years of work) the count stays at its maximum.
  p.remaining_minutes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(remaining, std::numeric_limits<std::uint32_t>::max()));
  // Counted before "done" is shortened: with 25 finished tickets the count says 25 while the list
  // keeps 10.
  p.counts = {p.todo.size(), p.in_progress.size(), p.review.size(), p.blocked.size(),
              p.done.size()};
  p.done = newest(std::move(p.done));
  p.recent = newest(std::move(all));
  p.decisions = first(decisions, kDecisions);
  p.reports = first(reports, kReports);
  p.summary = std::move(summary);
  p.updated_at = now;
  return p;
}

std::vector<PointTask> Point::since(std::uint64_t t) const {
  std::vector<PointTask> out;
  // Only "recent" is searched, so if 12 tickets changed after t, the 10 newest come back.
  for (const auto& row : recent)
    if (row.updated_at > t) out.push_back(row);
  return out;
}

std::string cap_summary(std::string_view raw) {
  std::string text = trim(raw);
  if (count_chars(text) <= kSummaryChars) return text;
  // One character fewer than the limit, which leaves room for the ellipsis.
  std::string prefix = first_chars(text, kSummaryChars - 1);
  std::optional<std::size_t> last_blank;
  for (std::size_t pos = 0; pos < prefix.size();) {
    // Remembers where the character starts, since next_char moves pos past it. Cutting there drops
    // the blank and never splits a multi-byte character.
    std::size_t at = pos;
    if (is_white_space(next_char(prefix, pos))) last_blank = at;
  }
  // Positions are in bytes. With 999 one-byte characters, a last blank at 990 cuts there, while
  // one at 300 is not past 499, so the text is cut in mid-word rather than losing most of its
  // length.
  if (last_blank && *last_blank > prefix.size() / 2) prefix.resize(*last_blank);
  // The cut removes only the last blank, so others just before it are trimmed here to keep them
  // from preceding the ellipsis.
  return trim_end(prefix) + "\u2026";
}

void Memory::save_point(const Point& point) const {
  files::create_dirs(dir_);
  files::write_atomic(dir_ / "point.json", json::pretty(point.to_json()));
}

std::optional<Point> Memory::point() const {
  // An exception while reading, parsing or checking gives the same result as a missing file, so
  // the caller cannot tell a damaged board from one never saved.
  try {
    auto text =
        project_files::read_text(project_, std::filesystem::path(memory::kFolder) / "point.json");
    if (!text) return std::nullopt;
    return Point::from_json(json::parse_strict(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pelko
