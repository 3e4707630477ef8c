// The state a workspace page asks its host for: a read-only picture of the project, built on
// each call from several short looks at the core, none holding the state lock for long.
#include <map>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/core.hpp"
#include "core/portrait.hpp"

namespace pelko {
namespace {

// Handed to the memory view in ui_state, whose reports are the ones the page gets.
constexpr std::size_t kStateReports = 5;

// A missing text becomes JSON null, so its key still appears in the row; a text that is present
// but empty stays an empty string.
Json opt_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// One row per member, in team order. Both lookups go by member id and may miss: the row is then
// filled from a default-constructed AgentStatus, or carries a null portrait, so its keys are the
// same either way.
Json team_rows(const Workspace& ws, const std::map<std::string, std::string>& portraits) {
  Json rows = Json::array();
  for (const Agent& member : ws.team) {
    auto status = ws.agent_states.find(member.id);
    AgentStatus st = status == ws.agent_states.end() ? AgentStatus{} : status->second;
    auto portrait = portraits.find(member.id);
    rows.push_back(Json{
        {"detail", opt_text(st.detail)},
        {"id", member.id},
        {"model", member.model},
        {"name", member.name},
        {"portrait", portrait == portraits.end() ? Json(nullptr) : Json(portrait->second)},
        {"role", member.role},
        {"state", std::string(to_string(st.state))},
    });
  }
  return rows;
}

// No brief, files, times or review: only what a page shows.
Json task_rows(const std::vector<Task>& tasks) {
  Json rows = Json::array();
  for (const Task& t : tasks)
    rows.push_back(Json{{"assignee", t.assignee},
                        {"id", t.id},
                        {"report", opt_text(t.report)},
                        {"status", std::string(to_string(t.status))},
                        {"title", t.title}});
  return rows;
}

template <class T>
Json generic_list(const std::vector<T>& records) {
  // Begun as an array so that no records give [] and not null.
  Json out = Json::array();
  for (const T& r : records) out.push_back(json::to_generic(r.to_json()));
  return out;
}

}  // namespace

std::optional<Json> Core::ui_state(const std::string& workspace_id) const {
  // This call's own object, read below without the state lock. The later looks are separate, so
  // the quotas may be newer than the team.
  std::optional<Workspace> ws = workspace(workspace_id);
  if (!ws) return std::nullopt;
  MemoryView memory = ws->memory().view(kStateReports);
  std::map<std::string, std::string> portraits = portrait::team(ws->team);
  std::vector<RateLimit> quotas;
  {
    // The list is copied out and `s` ends with this block, before the JSON is built. An account
    // without an entry leaves `quotas` empty, sent as [].
    auto s = state();
    if (auto it = s->limits.find(ws->account_id); it != s->limits.end()) quotas = it->second;
  }

  // Stays null when the lookup finds no such agent.
  Json chef = nullptr;
  if (auto manager = ws->agent("chef")) chef = Json{{"name", manager->name}};
  Json usage = Json::object();
  for (const auto& [agent_id, u] : ws->usage) usage[agent_id] = json::to_generic(u.to_json());
  std::optional<Point> board = point(workspace_id);

  Json out = Json::object();
  out["workspace"] = Json{{"name", ws->name}};
  out["language"] = language();
  out["chef"] = std::move(chef);
  out["team"] = team_rows(*ws, portraits);
  out["tasks"] = task_rows(ws->tasks);
  out["decisions"] = memory.decisions;
  out["reports"] = generic_list(memory.reports);
  out["usage"] = std::move(usage);
  out["quotas"] = generic_list(quotas);
  out["point"] = board ? json::to_generic(board->to_json()) : Json(nullptr);
  return out;
}

}  // namespace pelko
