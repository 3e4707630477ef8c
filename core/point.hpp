// The status board "Le point": where a project stands, rebuilt whole from its tickets,
// decisions and reports, and stored as ".pelko/memory/point.json".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/memory.hpp"

namespace pelko {

// The project manager's summary and when it was set.
struct Summary {
  std::string text;
  std::uint64_t at = 0;

  bool operator==(const Summary&) const = default;
  OrderedJson to_json() const;
  static Summary from_json(const Json& v);
};

// Tickets per state; "blocked" counts the failed ones, cancelled ones count nowhere.
struct Counts {
  std::uint64_t todo = 0;
  std::uint64_t in_progress = 0;
  std::uint64_t review = 0;
  std::uint64_t blocked = 0;
  std::uint64_t done = 0;

  bool operator==(const Counts&) const = default;
  OrderedJson to_json() const;
  static Counts from_json(const Json& v);
};

// A ticket's row on the board.
struct PointTask {
  std::string id;
  std::string title;
  TaskStatus status = TaskStatus::Todo;
  std::string assignee;
  std::string assignee_name;
  std::optional<std::uint32_t> estimate_minutes;
  std::optional<std::uint64_t> due_at;  // tickets in progress with a start and an estimate
  std::uint64_t updated_at = 0;

  bool operator==(const PointTask&) const = default;
  OrderedJson to_json() const;
  static PointTask from_json(const Json& v);
};

struct Point {
  std::uint64_t updated_at = 0;
  std::optional<Summary> summary;
  Counts counts;
  std::vector<PointTask> in_progress;
  std::vector<PointTask> review;
  std::vector<PointTask> blocked;
  std::vector<PointTask> todo;
  std::vector<PointTask> done;  // the 10 most recently updated
  std::uint32_t remaining_minutes = 0;
  std::optional<std::uint64_t> eta;
  std::vector<PointTask> recent;  // any state, the 10 most recently updated
  std::vector<std::string> decisions;
  std::vector<ReportView> reports;

  bool operator==(const Point&) const = default;
  // Declared key order; "summary" and "eta" omitted when absent.
  OrderedJson to_json() const;
  // Strict: every key but "summary" and "eta" required, repeated keys and out-of-range
  // numbers rejected, unknown keys ignored.
  static Point from_json(const Json& v);

  // The display name of an agent id.
  using NameOf = std::function<std::string(const std::string& agent_id)>;
  // The board of these tickets (in store order) and the newest-first decisions and
  // reports, at time `now`. Pure.
  static Point build(const std::vector<Task>& tasks, const std::vector<std::string>& decisions,
                     const std::vector<ReportView>& reports, const NameOf& name_of,
                     std::optional<Summary> summary, std::uint64_t now);
  // The rows of "recent" changed strictly after `t`, newest first.
  std::vector<PointTask> since(std::uint64_t t) const;
};

// The summary text as the board keeps it: trimmed, and past 1000 characters cut (at a
// blank in the second half of the first 999 when there is one) and ended with "…".
std::string cap_summary(std::string_view text);

}  // namespace pelko
