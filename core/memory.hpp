// The project memory: tickets, decisions, reports and the status board's file, under
// ".pelko/memory" of a project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

enum class TaskStatus { Todo, InProgress, Review, Done, Failed, Cancelled };

// "todo", "inProgress", ...
std::string_view to_string(TaskStatus s);
// "Todo", "InProgress", ... as texts for agents name the states.
std::string_view agent_name(TaskStatus s);
std::optional<TaskStatus> task_status_from(std::string_view s);
// The "status" member of a stored record, strictly.
TaskStatus status_field(const json::Fields& f);
// The first three states are the open ones.
inline bool is_open(TaskStatus s) { return s <= TaskStatus::Review; }

struct Task {
  std::string id;
  std::string title;
  std::string brief;
  std::string assignee;
  TaskStatus status = TaskStatus::Todo;
  std::optional<std::string> branch;
  std::vector<std::string> files;
  std::uint32_t reworks = 0;
  std::optional<std::string> report;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint32_t> estimate_minutes;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> reviewer;
  std::optional<std::string> review;

  bool operator==(const Task&) const = default;
  // Declared key order; absent optionals, empty files and zero reworks left out.
  OrderedJson to_json() const;
  // Strict: required keys, types, duplicate keys rejected, unknown keys ignored.
  static Task from_json(const Json& v);
};

// The changes the ticket workflow makes to one ticket; `Memory::update_task` applies one per
// call and then stamps "updatedAt".
namespace task_change {
// A ticket starts: "inProgress", assigned to the member who works on it, "startedAt" now.
struct Start {
  std::string assignee;
};
// The planned work in minutes; none removes the estimate.
struct Estimate {
  std::optional<std::uint32_t> minutes;
};
// Cancelled, done, handed over ("review") or failed; nothing else changes.
struct SetStatus {
  TaskStatus status;
};
// Sent back for rework: "inProgress" again, one more rework, "startedAt" now, and the
// report and the review (with its reviewer) of the last round gone.
struct SendBack {};
// The expert's report as submitted.
struct Report {
  std::string text;
};
// The controller's review, submitted or recorded by the ticket step.
struct Review {
  std::string text;
};
// The controller gets the ticket; any earlier review is dropped.
struct StartReview {
  std::string reviewer;
};
// The expert's turn as the ticket step records it: its report, and the files it edited
// appended to the ticket's list when not listed yet (the list only grows).
struct TurnRecorded {
  std::string report;
  std::vector<std::string> files;
};
}  // namespace task_change

using TaskChange =
    std::variant<task_change::Start, task_change::Estimate, task_change::SetStatus,
                 task_change::SendBack, task_change::Report, task_change::Review,
                 task_change::StartReview, task_change::TurnRecorded>;

// One report as people see it.
struct ReportView {
  std::string date;     // the first 10 characters of the file name without its extension
  std::string title;    // the first line, leading "# " repetitions removed
  std::string content;  // the further lines, trimmed

  bool operator==(const ReportView&) const = default;
  // date, title, content.
  OrderedJson to_json() const;
  // All three keys required, as texts.
  static ReportView from_json(const Json& v);
};

// Every decision newest first (each line without its "- "), and the newest reports.
struct MemoryView {
  std::vector<std::string> decisions;
  std::vector<ReportView> reports;

  bool operator==(const MemoryView&) const = default;
  // decisions, reports.
  OrderedJson to_json() const;
};

struct Point;

// The number of a ticket id: "T-" then digits (leading zeros and one leading '+' allowed),
// at most 4294967295.
std::optional<std::uint32_t> ticket_number(std::string_view id);

class Memory {
 public:
  // ".pelko/memory" inside the project folder; touches nothing.
  explicit Memory(const std::filesystem::path& project);
  static Memory create(const std::filesystem::path& project) { return Memory(project); }

  const std::filesystem::path& dir() const { return dir_; }
  // Tickets of "tasks.json" in file order; missing, unreadable or invalid gives none.
  std::vector<Task> tasks() const;
  // The same, strictly: a missing file gives none, one that does not read is an error
  // ("{path} invalide" with the cause). Read-modify-write sequences start here.
  std::vector<Task> load_tasks() const;
  // Rewrites "tasks.json" whole (atomically), creating the folder. Refuses to replace a
  // file that exists but does not read, so tickets nobody could read are never lost.
  void save_tasks(const std::vector<Task>& tasks) const;
  // Appends a "todo" ticket numbered after the highest "T-" number and saves the list;
  // returns it as stored. Fails rather than reuse a number after T-4294967295.
  Task create_task(std::string title, std::string brief, std::string assignee) const;
  // Applies one change to the ticket with exactly this id, stamps "updatedAt" and saves the
  // list; returns the ticket as saved. Fails with "tâche inconnue : {id}" (nothing
  // written), with "{path} invalide" when the file does not read, or with the write's error.
  Task update_task(const std::string& id, const TaskChange& change) const;
  std::filesystem::path tasks_path() const;
  // Text for an agent's system prompt; empty when there is nothing to tell.
  std::string briefing() const;

  // Appends "- {day} — {decision}{ (why: {why})}" to "decisions.md", whose header only the
  // call that creates the file writes.
  void record_decision(std::string_view decision, std::string_view why) const;
  // Creates "cr/{day}-{slug}.md" (or the first free "-2", "-3", ... name) and returns its
  // path relative to the project, ".pelko/memory/cr/{name}".
  std::string write_report(std::string_view title, std::string_view content) const;
  // All decisions and the `limit` newest report entries (unreadable ones skipped, not
  // replaced by older ones), newest first. Never fails.
  MemoryView view(std::size_t limit) const;

  // "point.json" (written atomically, so a reader never meets half a board).
  void save_point(const Point& point) const;
  // The stored board; none when the file is missing, unreadable or not a valid board.
  std::optional<Point> point() const;

 private:
  void write_tasks(const std::vector<Task>& tasks) const;

  // Reads start from the project folder (project_files); writes go to dir_.
  std::filesystem::path project_;
  std::filesystem::path dir_;
};

namespace memory {
// The memory's folder, from the project folder.
inline constexpr std::string_view kFolder = ".pelko/memory";

// The file-name slug of a report title: lower-cased, every run of characters other than
// ASCII letters and digits made one hyphen, trimmed of hyphens, at most 50 characters;
// "report" when nothing is left.
std::string slug(std::string_view title);
// The UTC day of a time in milliseconds, "YYYY-MM-DD".
std::string day_of(std::uint64_t ms);
}  // namespace memory

}  // namespace pelko
