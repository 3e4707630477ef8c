#include "core/approvals.hpp"

namespace pelko {

OrderedJson Approval::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["workspaceId"] = workspace_id;
  j["agentId"] = agent_id;
  j["agentName"] = agent_name;
  j["tool"] = tool;
  j["summary"] = summary;
  j["createdAt"] = created_at;
  return j;
}

}  // namespace pelko
