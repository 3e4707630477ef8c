// The project memory: tickets, decisions, reports and the status board's file, under
// ".pelko/memory" of a project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace pelko {

enum class TaskStatus { Todo, InProgress, Review, Done, Failed, Cancelled };

// "todo", "inProgress", ...
std::string_view to_string(TaskStatus s);
// "Todo", "InProgress", ... as texts for agents name the states.
std::string_view agent_name(TaskStatus s);
std::optional<TaskStatus> task_status_from(std::string_view s);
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
  std::filesystem::path tasks_path() const;
  // Text for an agent's system prompt; empty when there is nothing to tell.
  std::string briefing() const;

 private:
  void write_tasks(const std::vector<Task>& tasks) const;

  std::filesystem::path dir_;
};

}  // namespace pelko
