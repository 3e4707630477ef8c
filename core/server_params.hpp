// The parameter records of the RPC methods. Every method that takes arguments reads its
// params into its record before anything else; a value that does not fit is error -32602
// with the reader's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/team.hpp"
#include "core/workspace.hpp"

namespace pelko::server {

// Each record lists its keys in declaration order, which is also its positional order.
struct PairParams {
  std::string token;
  std::string device_name;
};
struct LoginParams {
  std::string device_id;
  std::string device_token;
};
struct HelloParams {
  std::uint64_t last_event_id = 0;
  std::optional<std::string> client_name;
};
struct AskParams {
  std::string workspace_id;
  std::string text;
  std::vector<std::string> attachments;
};
// Read by name only: the patch's keys sit beside the two ids.
struct AgentUpdateParams {
  std::string workspace_id;
  std::string agent_id;
  AgentPatch patch;
};
struct HireParams {
  std::string workspace_id;
  std::string skill;
  std::optional<std::string> name;
};
struct UploadParams {
  std::string workspace_id;
  std::string name;
  std::string data;  // base64, decoded by the method
};
struct UiFetchParams {
  std::string workspace_id;
  std::string path;
  std::optional<std::string> method;
  std::optional<std::string> content_type;
  std::optional<std::string> body;  // base64
};
struct UiParams {
  std::string workspace_id;
  std::optional<std::uint32_t> version;
};
struct ApprovalParams {
  std::string id;
  bool allow = false;
};
struct PolicyParams {
  std::string workspace_id;
  Policy policy;
  UiUrlChange ui_url;  // "uiUrl": left out keeps the one in force, null removes it
};
struct RenameParams {
  std::string workspace_id;
  std::string name;
};
struct PcNameParams {
  std::string name;
};
struct LanguageParams {
  std::string language;
};
struct CompleteParams {
  std::optional<std::string> system;
  std::string text;
  std::optional<std::uint64_t> max_tokens;
};
struct ModelParams {
  std::string model;
};
struct WorkspaceParams {
  std::string workspace_id;
};
struct PointParams {
  std::string workspace_id;
  std::optional<std::uint64_t> since;
};
struct SkillParams {
  std::string skill;
  std::optional<std::string> instructions;
  std::optional<std::uint32_t> version;
};
struct AgentParams {
  std::string workspace_id;
  std::optional<std::string> agent_id;
};

// Reads one of the records above from a request's params (null when the request had none);
// throws proto::RpcError {-32602, the reader's message}.
template <class T>
T params(const Json& value);

}  // namespace pelko::server
