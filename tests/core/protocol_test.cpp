/*
 * Pins the JSON text of the protocol's messages by comparing whole strings, so a renamed, moved or
 * added key fails a test. Events have two forms: the history line, with keys in declared order,
 * which is written and read back, and the generic form for clients, with keys sorted at each
 * level. Live messages are checked in the generic form too, wrapped in the same Notice type as
 * events. Reading history is tolerant of unknown keys but strict about known ones, and separate
 * tests hold the two sides of that line.
 */
#include "core/protocol.hpp"

#include <gtest/gtest.h>

using namespace pelko;

namespace {

// The two times differ, so exchanging them would show in the expected text.
Task sample_task() {
  Task t;
  t.id = "T-3";
  t.title = "Login";
  t.brief = "Add a login page";
  t.assignee = "dev";
  t.status = TaskStatus::InProgress;
  t.reworks = 1;
  t.created_at = 10;
  t.updated_at = 20;
  t.reviewer = "qa";
  return t;
}

// The fixed id and time let the expected lines be written out in full. Passing std::nullopt makes
// an event that belongs to no workspace, whose line then has no workspaceId key at all.
Event stored(EventBody body, std::optional<std::string> workspace = "w1") {
  return Event{7, 1700000000000, std::move(workspace), std::move(body)};
}

// Tells only that the line was refused, not by which rule, so each bad line should break just the
// rule it is there for.
bool rejected(std::string_view line) {
  try {
    Event::from_line(line);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

TEST(Event, HistoryLinesKeepDeclaredOrderAndOmitEmptyFields) {
  struct Case {
    Event event;
    const char* line;
  };
  // The two chat messages show the optional fields both ways: a missing streamId and an empty
  // attachments list are left out, not written as null or [].
  const Case cases[] = {
      {stored(event::ChatMessage{"user", "Vous", "Salut", std::nullopt, {}}),
       R"({"id":7,"ts":1700000000000,"workspaceId":"w1","kind":"chat.message","authorId":"user","authorName":"Vous","text":"Salut"})"},
      {stored(event::ChatMessage{"chef", "Léa", "Voilà", "msg_1", {"docs/a.png"}}),
       R"({"id":7,"ts":1700000000000,"workspaceId":"w1","kind":"chat.message","authorId":"chef","authorName":"Léa","text":"Voilà","streamId":"msg_1","attachments":["docs/a.png"]})"},
      {stored(event::AgentTool{"dev", "Marc", "Bash", "ls"}),
       R"({"id":7,"ts":1700000000000,"workspaceId":"w1","kind":"agent.tool","agentId":"dev","agentName":"Marc","tool":"Bash","detail":"ls"})"},
      {stored(event::ChatReset{"dev", "Marc"}),
       R"({"id":7,"ts":1700000000000,"workspaceId":"w1","kind":"chat.reset","agentId":"dev","agentName":"Marc"})"},
      {stored(event::TaskUpdated{sample_task(), "Marc"}),
       R"({"id":7,"ts":1700000000000,"workspaceId":"w1","kind":"task.updated","task":{"id":"T-3","title":"Login","brief":"Add a login page","assignee":"dev","status":"inProgress","reworks":1,"createdAt":10,"updatedAt":20,"reviewer":"qa"},"assigneeName":"Marc"})"},
      {stored(event::DevicePaired{"d1", "Pixel"}, std::nullopt),
       R"({"id":7,"ts":1700000000000,"kind":"device.paired","deviceId":"d1","deviceName":"Pixel"})"},
      {stored(event::RegistryChanged{}, std::nullopt),
       R"({"id":7,"ts":1700000000000,"kind":"registry.changed"})"},
  };
  for (const auto& c : cases) {
    // Checked in both directions, so what is written to the history reads back as an equal event,
    // absent optional fields included.
    EXPECT_EQ(c.event.to_line(), c.line);
    EXPECT_EQ(Event::from_line(c.line), c.event) << c.line;
  }
}

TEST(Event, ClientsReceiveSortedKeysAtEveryLevel) {
  Notice tool = stored(event::AgentTool{"dev", "Marc", "Bash", "ls"});
  EXPECT_EQ(json::compact(to_generic(tool)),
            R"({"agentId":"dev","agentName":"Marc","detail":"ls","id":7,"kind":"agent.tool","tool":"Bash","ts":1700000000000,"workspaceId":"w1"})");
  Notice task = stored(event::TaskUpdated{sample_task(), "Marc"});
  // The nested task is compared by itself to show that sorting reaches inner objects: "assignee"
  // now leads, where the history line starts with "id".
  EXPECT_EQ(json::compact(to_generic(task)["task"]),
            R"({"assignee":"dev","brief":"Add a login page","createdAt":10,"id":"T-3","reviewer":"qa","reworks":1,"status":"inProgress","title":"Login","updatedAt":20})");
}

TEST(Event, ReadsTolerantHistoryLines) {
  // Builds the event that most lines below should give, leaving only the two optional fields to
  // vary.
  auto chat = [](std::optional<std::string> stream, std::vector<std::string> files) {
    return Event{1, 2, "w", event::ChatMessage{"a", "A", "t", std::move(stream), std::move(files)}};
  };
  struct Case {
    const char* line;
    Event want;
  };
  // The unknown "mood" is ignored even when repeated. The second line names its kind last, so the
  // fields can't be judged until the whole object is read. A null streamId or workspaceId counts
  // as absent, and blanks around the object are allowed.
  const Case cases[] = {
      {R"({"id":1,"ts":2,"workspaceId":"w","kind":"chat.message","authorId":"a","authorName":"A","text":"t","mood":1,"mood":2})",
       chat(std::nullopt, {})},
      {R"({"authorId":"a","authorName":"A","text":"t","attachments":["x"],"id":1,"ts":2,"workspaceId":"w","kind":"chat.message"})",
       chat(std::nullopt, {"x"})},
      {R"({"id":1,"ts":2,"workspaceId":"w","kind":"chat.message","authorId":"a","authorName":"A","text":"t","streamId":null})",
       chat(std::nullopt, {})},
      {R"( {"id":1,"ts":2,"workspaceId":"w","kind":"chat.message","authorId":"a","authorName":"A","text":"t","streamId":"s"} )",
       chat("s", {})},
      // A key of another kind is unknown here, and ignored even when repeated.
      {R"({"id":1,"ts":2,"workspaceId":null,"kind":"registry.changed","agentId":"x","agentId":"y"})",
       Event{1, 2, std::nullopt, event::RegistryChanged{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Event::from_line(c.line), c.want) << c.line;
}

TEST(Event, RejectsBadHistoryLines) {
  // Among the rules: nothing may follow the object, a required field such as "detail" may not be
  // missing, and kinds are case-sensitive. A live kind like chat.delta is no history event. The id
  // must be a non-negative integer, so "1", -1 and 1.0 all fail. Known keys may not repeat, even
  // with equal values. Null is refused for attachments although streamId accepts it. The last two
  // lines apply the same strictness inside a task.
  for (std::string_view line : {
           "",
           "not json",
           "[1,2]",
           R"({"id":1,"ts":2,"kind":"registry.changed"} {})",
           R"({"id":1,"ts":2,"workspaceId":"w","kind":"agent.tool","agentId":"a","agentName":"A","tool":"Bash"})",
           R"({"id":1,"ts":2,"workspaceId":"w","kind":"chat.delta","agentId":"a","agentName":"A","streamId":"s","text":"t"})",
           R"({"id":1,"ts":2,"kind":"Registry.changed"})",
           R"({"ts":2,"kind":"registry.changed"})",
           R"({"id":"1","ts":2,"kind":"registry.changed"})",
           R"({"id":-1,"ts":2,"kind":"registry.changed"})",
           R"({"id":1.0,"ts":2,"kind":"registry.changed"})",
           R"({"id":1,"ts":2,"workspaceId":5,"kind":"registry.changed"})",
           R"({"id":1,"id":1,"ts":2,"kind":"registry.changed"})",
           R"({"id":1,"ts":2,"kind":"registry.changed","kind":"registry.changed"})",
           R"({"id":1,"ts":2,"kind":"chat.reset","agentId":"a","agentId":"a","agentName":"A"})",
           R"({"id":1,"ts":2,"kind":"chat.message","authorId":"a","authorName":"A","text":"t","attachments":null})",
           R"({"id":1,"ts":2,"kind":"chat.message","authorId":"a","authorName":"A","text":"t","streamId":"s","streamId":"s"})",
           R"({"id":1,"ts":2,"kind":"task.updated","task":{"id":"T-1","title":"t","brief":"b","assignee":"","status":"todo","createdAt":1},"assigneeName":""})",
           R"({"id":1,"ts":2,"kind":"task.updated","task":{"id":"T-1","title":"t","brief":"b","assignee":"","status":"todo","createdAt":1,"updatedAt":1,"title":"u"},"assigneeName":""})",
       }) {
    EXPECT_TRUE(rejected(line)) << line;
  }
}

TEST(AgentStatus, DetailOnlyWhenPresent) {
  // An absent detail drops its key instead of giving null, and to_json() keeps "state" ahead of
  // "detail" rather than sorting.
  EXPECT_EQ(json::compact(AgentStatus{AgentState::Working, std::nullopt}.to_json()),
            R"({"state":"working"})");
  EXPECT_EQ(json::compact(AgentStatus{AgentState::Error, "CLI introuvable"}.to_json()),
            R"({"state":"error","detail":"CLI introuvable"})");
}

TEST(Live, KindsAndGenericForms) {
  Approval a{"ap1", "w1", "dev", "Marc", "Bash", "git push", 99};
  // Kept in a variable because it is checked twice: here in declared order, with "kind" first, and
  // below in sorted order, where "approval" comes first.
  Live requested = live::ApprovalRequested{a};
  EXPECT_EQ(json::compact(to_json(requested)),
            R"({"kind":"approval.requested","approval":{"id":"ap1","workspaceId":"w1","agentId":"dev","agentName":"Marc","tool":"Bash","summary":"git push","createdAt":99}})");

  struct Case {
    Live live;
    const char* generic;
  };
  // The expected usage shows the order of its initializer: input 1, output 2, cache read 3, cache
  // creation 4, turns 1. The point is built with "summary" before "counts" and still comes out
  // sorted. A rate limit without utilization writes null, unlike the missing detail of a status.
  const Case cases[] = {
      {live::ChatDelta{"w1", "chef", "Léa", "msg_1", "Bon"},
       R"({"agentId":"chef","agentName":"Léa","kind":"chat.delta","streamId":"msg_1","text":"Bon","workspaceId":"w1"})"},
      {live::AgentStatusChanged{"w1", "dev", {AgentState::Idle, std::nullopt}},
       R"({"agentId":"dev","kind":"agent.status","status":{"state":"idle"},"workspaceId":"w1"})"},
      {live::UsageUpdated{"w1", "dev", {1, 2, 3, 4, 1}},
       R"({"agentId":"dev","kind":"usage.updated","usage":{"cacheCreationTokens":4,"cacheReadTokens":3,"inputTokens":1,"outputTokens":2,"turns":1},"workspaceId":"w1"})"},
      {requested,
       R"({"approval":{"agentId":"dev","agentName":"Marc","createdAt":99,"id":"ap1","summary":"git push","tool":"Bash","workspaceId":"w1"},"kind":"approval.requested"})"},
      {live::ApprovalResolved{"w1", "ap1", true},
       R"({"allowed":true,"id":"ap1","kind":"approval.resolved","workspaceId":"w1"})"},
      {live::UiUpdated{"w1", 3}, R"({"kind":"ui.updated","version":3,"workspaceId":"w1"})"},
      {live::PointUpdated{"w1", OrderedJson{{"summary", "ok"}, {"counts", {{"todo", 1}}}}},
       R"({"kind":"point.updated","point":{"counts":{"todo":1},"summary":"ok"},"workspaceId":"w1"})"},
      {live::LimitsUpdated{"personal", {RateLimit{"five_hour", "allowed", std::nullopt, 5}}},
       R"({"accountId":"personal","kind":"limits.updated","limits":[{"kind":"five_hour","resetsAt":5,"status":"allowed","utilization":null}]})"},
  };
  // Going through Notice takes the same path as the stored events above.
  for (const auto& c : cases) EXPECT_EQ(json::compact(to_generic(Notice{c.live})), c.generic);
}
