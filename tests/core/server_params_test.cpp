/*
 * Pins how request params in JSON become typed structs: what is accepted, the exact text of each
 * refusal, and the values that absent fields take. The first test runs a table through reading,
 * which folds both outcomes into one string so that acceptance and refusal are compared alike. The
 * second looks at the values themselves, read from objects by key and from arrays by position.
 */
#include "core/server_params.hpp"

#include <string>

#include <gtest/gtest.h>

#include "proto/rpc.hpp"

using namespace pelko;
using namespace pelko::server;

namespace {

// What reading `text` as params of T gives: "read", or the -32602 message.
template <class T>
std::string reading(const std::string& text) {
  // The value read is dropped, as only the outcome counts here. Text that is not JSON at all would
  // throw another exception, which is not caught.
  try {
    params<T>(Json::parse(text));
    return "read";
  } catch (const proto::RpcError& e) {
    // A wrong code is recorded as a failure, but the message is still returned and compared by the
    // caller.
    EXPECT_EQ(e.code, proto::kInvalidParams);
    return e.message;
  }
}

using Reader = std::string (*)(const std::string&);

}  // namespace

TEST(Params, RefusalsCarryTheReadersTextAlone) {
  // Object keys are visited in sorted order and the first bad one decides: with both set to 3,
  // "attachments" fails before "workspaceId". AgentUpdateParams differs in that its ids are
  // settled before the patch fields, so a missing agentId is reported ahead of a bad name. Unknown
  // keys are skipped, and the misspelt "workspaceid" is one of them.
  struct Case {
    // The instances of reading share one signature, so a plain function pointer lets a single
    // table cover many param types.
    Reader read;
    const char* params;
    // In array refusals the number has two meanings. Followed by "expected struct", it is the
    // position that lacks a value: [] for CompleteParams gives 1, because system at position 0 may
    // be absent while text may not. Followed by "expected fewer elements", it is the size of the
    // array given, such as 11 for a policy that takes ten.
    const char* message;
  } cases[] = {
      {reading<HelloParams>, "null", "invalid type: null, expected struct HelloParams"},
      {reading<HelloParams>, "{}", "read"},
      {reading<HelloParams>, R"({"lastEventId":null})", "invalid type: null, expected u64"},
      {reading<HelloParams>, R"({"lastEventId":-1})", "invalid value: integer `-1`, expected u64"},
      {reading<HelloParams>, "[]", "read"},
      {reading<HelloParams>, "[12]", "read"},
      {reading<HelloParams>, "[null]", "invalid type: null, expected u64"},
      {reading<PointParams>, R"({"workspaceId":"w","since":null})", "read"},
      {reading<PairParams>, R"({"token":1,"deviceName":2})",
       "invalid type: integer `2`, expected a string"},  // "deviceName" sorts first
      {reading<PairParams>, R"({"deviceName":"x"})", "missing field `token`"},
      {reading<PairParams>, R"(["t"])", "invalid length 1, expected struct PairParams with 2 elements"},
      {reading<PairParams>, R"(["t","n","x"])", "invalid length 3, expected fewer elements in array"},
      {reading<UploadParams>, "{}", "missing field `workspaceId`"},
      {reading<UploadParams>, R"({"workspaceId":"w"})", "missing field `name`"},
      {reading<WorkspaceParams>, R"({"workspaceid":"w"})", "missing field `workspaceId`"},
      {reading<WorkspaceParams>, R"({"workspaceId":"w","other":[{}]})", "read"},
      {reading<WorkspaceParams>, R"("w\"1")",
       R"(invalid type: string "w\"1", expected struct WorkspaceParams)"},
      {reading<PcNameParams>, "[]", "invalid length 0, expected struct PcNameParams with 1 element"},
      {reading<PcNameParams>, R"({"name":true})", "invalid type: boolean `true`, expected a string"},
      {reading<CompleteParams>, "[]",
       "invalid length 1, expected struct CompleteParams with 3 elements"},
      {reading<AgentUpdateParams>, R"(["w","a"])",
       "invalid type: sequence, expected struct AgentUpdateParams"},
      {reading<AgentUpdateParams>, R"({"workspaceId":"w","name":5})", "missing field `agentId`"},
      {reading<AgentUpdateParams>, R"({"workspaceId":"w","agentId":"a","role":{}})",
       "invalid type: map, expected a string"},
      {reading<UiParams>, R"({"workspaceId":"w","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {reading<UiParams>, R"({"workspaceId":"w","version":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {reading<UiParams>, R"({"workspaceId":"w","version":4294967295})", "read"},
      {reading<AskParams>, R"({"workspaceId":"w","attachments":5})",
       "invalid type: integer `5`, expected a sequence"},
      {reading<AskParams>, R"({"workspaceId":"w","attachments":[5]})",
       "invalid type: integer `5`, expected a string"},
      {reading<AskParams>, R"({"workspaceId":3,"attachments":3})",
       "invalid type: integer `3`, expected a sequence"},  // the first key in order fails
      {reading<ApprovalParams>, R"({"id":"x","allow":1})",
       "invalid type: integer `1`, expected a boolean"},
      {reading<PolicyParams>, R"({"workspaceId":"w","policy":5})",
       "invalid type: integer `5`, expected struct Policy"},
      {reading<PolicyParams>, R"({"workspaceId":"w","policy":{"gpu":null}})",
       "invalid type: null, expected a boolean"},
      {reading<PolicyParams>, R"({"workspaceId":"w","policy":[1,2,3,4,5,6,7,8,9,10,11]})",
       "invalid type: integer `1`, expected a boolean"},
      {reading<PolicyParams>,
       R"({"workspaceId":"w","policy":[true,null,[],[],true,[],[],false,[],2,0]})",
       "invalid length 11, expected fewer elements in array"},
      {reading<SkillParams>, R"({"skill":"s","version":-3})",
       "invalid value: integer `-3`, expected u32"},
  };
  // The integer rows test the edge of u32: 4294967295 is read, and one more is refused.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.message) << c.params;
}

TEST(Params, AbsentKeysTakeTheirDefaultsAndArraysReadByPosition) {
  auto hello = params<HelloParams>(Json::object());
  // An absent lastEventId becomes 0, whereas the table above refuses an explicit null for it.
  EXPECT_EQ(hello.last_event_id, 0u);
  EXPECT_FALSE(hello.client_name);
  EXPECT_EQ(params<HelloParams>(Json::parse("[12]")).last_event_id, 12u);

  auto pair = params<PairParams>(Json::parse(R"(["t","n"])"));
  EXPECT_EQ((std::pair{pair.token, pair.device_name}), (std::pair<std::string, std::string>{"t", "n"}));

  // Two elements suffice for the three fields because the last one, max_tokens, is optional and
  // stays unset.
  auto complete = params<CompleteParams>(Json::parse(R"(["s","t"])"));
  EXPECT_EQ(complete.system, "s");
  EXPECT_EQ(complete.text, "t");
  EXPECT_FALSE(complete.max_tokens);

  auto ask = params<AskParams>(Json::parse(R"({"workspaceId":"w"})"));
  EXPECT_EQ(ask.text, "");
  EXPECT_TRUE(ask.attachments.empty());

  auto update = params<AgentUpdateParams>(
      Json::parse(R"({"workspaceId":"w","agentId":"a","name":null,"role":"Dev","other":1})"));
  EXPECT_EQ(update.agent_id, "a");
  // A null name reads the same as an absent one and leaves the patch field unset, as with the
  // model that is not given.
  EXPECT_FALSE(update.patch.name);
  EXPECT_EQ(update.patch.role, "Dev");
  EXPECT_FALSE(update.patch.model);

  // The array may stop early: its first position is allow_sudo, and the other fields keep their
  // defaults.
  auto policy = params<PolicyParams>(Json::parse(R"({"workspaceId":"w","policy":[true]})")).policy;
  Policy expected;
  expected.allow_sudo = true;
  EXPECT_EQ(policy, expected);
  policy = params<PolicyParams>(
      Json::parse(R"({"workspaceId":"w","policy":{"sudo":null,"parallel":4,"askBefore":[]}})"))
               .policy;
  // Starting over from a default Policy clears the allow_sudo set for the previous comparison. The
  // null "sudo" is accepted and changes nothing.
  expected = Policy{};
  expected.parallel = 4;
  // An empty askBefore is a value, not an absence: the result must be an empty list, whatever the
  // default holds.
  expected.ask_before = {};
  EXPECT_EQ(policy, expected);
}
