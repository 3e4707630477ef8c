/*
 * Turns the generic JSON of a request into the typed record its method works on. Each record type
 * has a constexpr table that ties wire keys to members; params<T> hands that table to
 * proto::read_record and rethrows a reading error as an invalid-params error. A policy nested in a
 * record goes through the same kind of table by way of read_into, and an agent update is read in
 * two passes over one object. The tables come first because the instantiations near the end, which
 * give the other sources their readers, depend on them.
 */
#include "core/server_params.hpp"

#include "core/base/error.hpp"
#include "proto/record.hpp"
#include "proto/rpc.hpp"

namespace pelko {

// A workspace policy inside params: an object by key or an array by position, every key
// optional with the policy's defaults, null refused but for "sudo".
void read_into(Policy& out, const Json& v);

}  // namespace pelko

namespace pelko::server {
namespace {

using proto::defaulted;
using proto::Field;
using proto::RecordSpec;
using proto::required;

// Declared without a body on purpose: instantiating params<T> for a record that has no table stops
// at compile time.
template <class T>
struct Spec;

// Writes the table of one record. The fields are variadic because their list holds commas, and
// #Type makes the record's own name the name of its spec, "PairParams" for the first one below.
// kFields has to precede kSpec, which refers to it.
#define PELKO_RECORD(Type, ...)                                     \
  template <>                                                       \
  struct Spec<Type> {                                               \
    static constexpr Field<Type> kFields[] = {__VA_ARGS__};         \
    static constexpr RecordSpec<Type> kSpec{#Type, kFields};        \
  };

// The order of the fields is part of the protocol, since params may also come as an array: ["abc",
// "Phone"] gives token "abc" and device_name "Phone". Swapping two fields, or putting a new one
// before others, changes what such a client's values mean.
PELKO_RECORD(PairParams, required<&PairParams::token>("token"),
             required<&PairParams::device_name>("deviceName"))
PELKO_RECORD(LoginParams, required<&LoginParams::device_id>("deviceId"),
             required<&LoginParams::device_token>("deviceToken"))
PELKO_RECORD(HelloParams, defaulted<&HelloParams::last_event_id>("lastEventId"),
             defaulted<&HelloParams::client_name>("clientName"))
PELKO_RECORD(AskParams, required<&AskParams::workspace_id>("workspaceId"),
             defaulted<&AskParams::text>("text"),
             defaulted<&AskParams::attachments>("attachments"))
PELKO_RECORD(HireParams, required<&HireParams::workspace_id>("workspaceId"),
             required<&HireParams::skill>("skill"), defaulted<&HireParams::name>("name"))
PELKO_RECORD(UploadParams, required<&UploadParams::workspace_id>("workspaceId"),
             required<&UploadParams::name>("name"), required<&UploadParams::data>("data"))
PELKO_RECORD(UiFetchParams, required<&UiFetchParams::workspace_id>("workspaceId"),
             required<&UiFetchParams::path>("path"), defaulted<&UiFetchParams::method>("method"),
             defaulted<&UiFetchParams::content_type>("contentType"),
             defaulted<&UiFetchParams::body>("body"))
PELKO_RECORD(UiParams, required<&UiParams::workspace_id>("workspaceId"),
             defaulted<&UiParams::version>("version"))
PELKO_RECORD(ApprovalParams, required<&ApprovalParams::id>("id"),
             required<&ApprovalParams::allow>("allow"))
// Null is a value here: it removes the uiUrl, where leaving the key out keeps it.
void read_ui_url(PolicyParams& p, const Json& v) {
  // Naming the empty optional gives both arms one type, so the string is wrapped as well: null
  // becomes an optional without a value, and "x" one that holds "x".
  p.ui_url = v.is_null() ? std::optional<std::string>() : proto::read::string(v);
}

// "uiUrl" is written as a bare Field because it needs its own reader for null; the false makes the
// key optional.
PELKO_RECORD(PolicyParams, required<&PolicyParams::workspace_id>("workspaceId"),
             required<&PolicyParams::policy>("policy"),
             Field<PolicyParams>{"uiUrl", false, read_ui_url})
PELKO_RECORD(RenameParams, required<&RenameParams::workspace_id>("workspaceId"),
             required<&RenameParams::name>("name"))
PELKO_RECORD(PcNameParams, required<&PcNameParams::name>("name"))
PELKO_RECORD(LanguageParams, required<&LanguageParams::language>("language"))
PELKO_RECORD(CompleteParams, defaulted<&CompleteParams::system>("system"),
             required<&CompleteParams::text>("text"),
             defaulted<&CompleteParams::max_tokens>("maxTokens"))
PELKO_RECORD(ModelParams, required<&ModelParams::model>("model"))
PELKO_RECORD(WorkspaceParams, required<&WorkspaceParams::workspace_id>("workspaceId"))
PELKO_RECORD(PointParams, required<&PointParams::workspace_id>("workspaceId"),
             defaulted<&PointParams::since>("since"))
PELKO_RECORD(SkillParams, required<&SkillParams::skill>("skill"),
             defaulted<&SkillParams::instructions>("instructions"),
             defaulted<&SkillParams::version>("version"))
PELKO_RECORD(AgentParams, required<&AgentParams::workspace_id>("workspaceId"),
             defaulted<&AgentParams::agent_id>("agentId"))
PELKO_RECORD(Policy, defaulted<&Policy::allow_sudo>("allowSudo"),
             defaulted<&Policy::sudo>("sudo"), defaulted<&Policy::ask_before>("askBefore"),
             defaulted<&Policy::forbidden>("forbidden"), defaulted<&Policy::sandbox>("sandbox"),
             defaulted<&Policy::extra_read>("extraRead"),
             defaulted<&Policy::extra_write>("extraWrite"), defaulted<&Policy::gpu>("gpu"),
             defaulted<&Policy::checks>("checks"), defaulted<&Policy::parallel>("parallel"))

// The two ids of "agent.update"; the patch is read from the same object afterwards.
struct AgentIds {
  std::string workspace_id;
  std::string agent_id;
};
constexpr Field<AgentIds> kAgentIdFields[] = {required<&AgentIds::workspace_id>("workspaceId"),
                                              required<&AgentIds::agent_id>("agentId")};
// Written without the macro, which has no place for the third value. That false keeps this record
// to reading by name: in an array the first place would be both "workspaceId" here and "name" in
// the patch.
constexpr RecordSpec<AgentIds> kAgentIds{"AgentUpdateParams", kAgentIdFields, false};
PELKO_RECORD(AgentPatch, defaulted<&AgentPatch::name>("name"),
             defaulted<&AgentPatch::role>("role"), defaulted<&AgentPatch::avatar>("avatar"),
             defaulted<&AgentPatch::model>("model"))

#undef PELKO_RECORD

template <class F>
auto as_params_error(F read) -> decltype(read()) {
  // Only Error and what derives from it is translated, with its message kept word for word;
  // another exception passes through unchanged. The read has to run inside this try, which is why
  // callers hand over a function and not a finished record.
  try {
    return read();
  } catch (const Error& e) {
    throw proto::RpcError(proto::kInvalidParams, e.message());
  }
}

}  // namespace

// The body can stay in this source because the tables it needs are in the unnamed namespace, out
// of reach of the others. They link against the instantiations below.
template <class T>
T params(const Json& value) {
  return as_params_error([&] { return proto::read_record(value, Spec<T>::kSpec); });
}

// A full specialization is an ordinary function definition, so this record has no line among the
// instantiations below.
template <>
AgentUpdateParams params<AgentUpdateParams>(const Json& value) {
  return as_params_error([&] {
    // The ids go first, so a request without them fails before its patch is looked at.
    // {"workspaceId": "w1", "agentId": "a2", "role": "dev"} gives the ids "w1" and "a2" and a
    // patch in which only the role was read; with the ids alone, the patch keeps its defaults.
    AgentIds ids = proto::read_record(value, kAgentIds);
    AgentPatch patch = proto::read_record(value, Spec<AgentPatch>::kSpec);
    return AgentUpdateParams{std::move(ids.workspace_id), std::move(ids.agent_id),
                             std::move(patch)};
  });
}

// A new record needs its struct in the header, its table above and a line here; without the line,
// the method that reads it compiles but does not link.
template PairParams params<PairParams>(const Json&);
template LoginParams params<LoginParams>(const Json&);
template HelloParams params<HelloParams>(const Json&);
template AskParams params<AskParams>(const Json&);
template HireParams params<HireParams>(const Json&);
template UploadParams params<UploadParams>(const Json&);
template UiFetchParams params<UiFetchParams>(const Json&);
template UiParams params<UiParams>(const Json&);
template ApprovalParams params<ApprovalParams>(const Json&);
template PolicyParams params<PolicyParams>(const Json&);
template RenameParams params<RenameParams>(const Json&);
template PcNameParams params<PcNameParams>(const Json&);
template LanguageParams params<LanguageParams>(const Json&);
template CompleteParams params<CompleteParams>(const Json&);
template ModelParams params<ModelParams>(const Json&);
template WorkspaceParams params<WorkspaceParams>(const Json&);
template PointParams params<PointParams>(const Json&);
template SkillParams params<SkillParams>(const Json&);
template AgentParams params<AgentParams>(const Json&);

}  // namespace pelko::server

namespace pelko {

// Placed last because it needs the table of Policy. The whole of out is replaced, so a key left
// out takes its default and not the value out held before; when the reading throws, out is
// unchanged.
void read_into(Policy& out, const Json& v) {
  out = proto::read_record(v, server::Spec<Policy>::kSpec);
}

}  // namespace pelko
