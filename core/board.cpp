// Board upkeep: every change the status board shows ends here, so clients receive the
// whole board after each change and never poll.
#include "core/core.hpp"

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/time.hpp"

namespace pelko {
namespace {

constexpr const char* kTarget = "pelko_core::core";

// The name of the first member with this id, else the id itself.
Point::NameOf names_of(std::vector<Agent> team) {
  return [team = std::move(team)](const std::string& id) {
    for (const Agent& a : team)
      if (a.id == id) return a.name;
    return id;
  };
}

}  // namespace

std::optional<Point> Core::save_point(const std::string& workspace_id,
                                      std::optional<Summary> summary) const {
  std::optional<Workspace> ws = workspace(workspace_id);
  if (!ws) return std::nullopt;
  Memory memory = ws->memory();

  std::lock_guard lock(inner_->board_lock);
  if (summary)
    summary->text = cap_summary(summary->text);
  else if (auto stored = memory.point())
    summary = stored->summary;
  MemoryView view = memory.view(3);
  Point point = Point::build(memory.tasks(), view.decisions, view.reports, names_of(ws->team),
                             std::move(summary), now_ms());
  try {
    memory.save_point(point);
  } catch (const std::exception& e) {
    log::warn(kTarget, "point of {}: {}", ws->name, display(e));
  }
  send_live(live::PointUpdated{workspace_id, point.to_json()});
  return point;
}

std::optional<Point> Core::refresh_point(const std::string& workspace_id) const {
  return save_point(workspace_id);
}

std::optional<Point> Core::set_point_summary(const std::string& workspace_id,
                                             const std::string& text) const {
  return save_point(workspace_id, Summary{text, now_ms()});
}

std::optional<Point> Core::point(const std::string& workspace_id) const {
  std::optional<Workspace> ws = workspace(workspace_id);
  if (!ws) return std::nullopt;
  if (auto stored = ws->memory().point()) return stored;
  return save_point(workspace_id);
}

}  // namespace pelko
