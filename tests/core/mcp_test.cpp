// The agents' tool endpoint over real HTTP: routes and status codes, bearer tokens, the MCP
// methods, the tool lists of each caller, both ways of asking the user's permission (and a
// client that gives up), and a listener that fails.
#include "core/mcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/base/log.hpp"
#include "core/core.hpp"
#include "core/guard.hpp"
#include "core/guard_policy.hpp"
#include "support/agents_fixture.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// One HTTP exchange on a connection of its own.
class Client {
 public:
  // Not connected yet.
  Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  // Making the socket and connecting it are separate steps so that a test can own a descriptor
  // before it connects. The accept test needs this, as it leaves the process without free
  // descriptors in between.
  explicit Client(std::uint16_t port) : Client() { connect(port); }

  // A failed connection is not reported here but remembered: send() then does nothing and answer()
  // returns "no connection", which shows up in the comparison of the test that failed.
  Client& connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return *this;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error. Without it the
  // SIGPIPE would end the whole test program.
  Client& send(const std::string& bytes) {
    if (connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) connected_ = false;
    return *this;
  }
  // Everything until the server closes.
  std::string answer() {
    if (!connected_) return "no connection";
    std::string out;
    char buf[4096];
    // The loop ends when the server closes or on an error, so the request has to ask for
    // "Connection: close". On a connection kept alive this would wait for bytes that never come.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // May be called more than once. Setting the descriptor to -1 matters because the destructor
  // calls this again: by then another thread may have been given the same number, and its file
  // would be closed instead.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// `headers` is pasted in as it is, so each line in it must bring its own "\r\n", as bearer() does.
// An empty `type` leaves the Content-Type line out. The length counts bytes, as HTTP wants, so
// accented text needs no special care.
std::string post_request(const std::string& path, const std::string& body,
                         const std::string& headers = "",
                         const std::string& type = "application/json") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         (type.empty() ? "" : "Content-Type: " + type + "\r\n") + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// With no line break in the answer, find gives npos and the whole text is returned; that way "no
// connection" reaches the failure message unchanged.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

// Takes what lies between the last colon and the last slash. For a URL that ends in ":4321/mcp"
// this is "4321"; searching from the end skips the colon and the slashes after "http". The URL
// must therefore have a port and a path of one step.
std::uint16_t port_of(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.rfind('/') - colon - 1)));
}

// The log records of one target, as a test sink collects them.
class LogRecords {
 public:
  // The sink is shared by the whole process, so two of these cannot collect at the same time. It
  // is called on the threads that log, hence the mutex. Tests declare this object before the
  // Endpoint, so it is destroyed after it and still stands while the core shuts down.
  explicit LogRecords(std::string target) : target_(std::move(target)) {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      if (target != target_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(message));
    });
  }
  // The sink holds `this`, so it is taken out before the members it writes to are destroyed.
  ~LogRecords() { log::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Searches a copy made by lines(), which takes the lock itself; locking here as well would block
  // on the same mutex. The match is on the full line, level included.
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A core with one project, its tool endpoint bound, on three threads.
struct Endpoint : test::AgentsRig {
  // Asking for the URL is what binds the listener, and run() waits for that to be done. The base
  // class is built before these members, so `core` and `ws` are ready, and `port` is known before
  // a test body begins.
  std::uint16_t port = port_of(run(core.mcp_url()));
  std::string chef = core.mcp_token(ws.id, "chef");

  // The temporary Client lives until the end of the statement, so each call uses a connection of
  // its own and closes it once the answer has been read.
  std::string exchange(const std::string& request) { return Client(port).send(request).answer(); }
  // A JSON-RPC call of the project manager's; the answer's body.
  Json rpc(const Json& message, const std::string& token = "") {
    std::string answer =
        exchange(post_request("/mcp", message.dump(), bearer(token.empty() ? chef : token)));
    // This check does not stop the function. It puts the whole answer in the failure message
    // before the body is parsed, which may then fail in a less helpful way.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    return Json::parse(body_of(answer));
  }
  std::vector<std::string> tool_names(const std::string& token) {
    std::vector<std::string> names;
    Json listed = rpc({{"id", 1}, {"method", "tools/list"}}, token);
    for (const auto& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  }
  // Puts the member straight into the project's team, with the id as its name, and returns a token
  // for it. The inner block ends the access to the state before the core is asked for the token.
  std::string expert(const std::string& id, std::vector<std::string> skills) {
    {
      auto state = core.state();
      Agent member;
      member.id = id;
      member.name = id;
      member.skills = std::move(skills);
      state->workspace(ws.id)->team.push_back(member);
    }
    return core.mcp_token(ws.id, id);
  }
  // The one pending approval, once it is listed.
  Approval pending() {
    // Waits for exactly one request, so an entry left over from an earlier step makes this fail as
    // well. On a time-out it returns an empty Approval instead of reading the first element of an
    // empty list.
    EXPECT_TRUE(eventually([&] { return core.pending_approvals().size() == 1; }));
    auto all = core.pending_approvals();
    return all.empty() ? Approval{} : all[0];
  }
};

// Bodies are compared as text, which works because the replies have their keys in sorted order.
// What separates a call from a notification is the presence of an id: a null id still gets a
// result, while a message without one gets 202 and no body. The batch array is also met with 202,
// although the ping inside it has an id. A method that is not a string is reported as an unknown
// method with an empty name.
TEST(ToolEndpoint, RoutesStatusCodesAndMethods) {
  Endpoint e;
  std::string auth = bearer(e.chef);
  std::string call = R"({"jsonrpc":"2.0","id":7,"method":"nope"})";
  // `params` is pasted in after the method, so it has to start with a comma. A protocol version
  // given as a string is echoed, even an older one; a missing version or a number gets the
  // default, "2025-06-18".
  auto init = [](const std::string& params) {
    return R"({"id":1,"method":"initialize")" + params + "}";
  };
  auto init_result = [](const std::string& version) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")" +
           version + R"(","serverInfo":{"name":"pelko","version":"2.0.0"}}})";
  };
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {post_request("/mcp", call), "HTTP/1.1 401 Unauthorized", ""},
      {post_request("/mcp", R"({"method":"notifications/initialized"})", auth),
       "HTTP/1.1 202 Accepted", ""},
      {post_request("/mcp", R"({"method":"notifications/initialized"})"),
       "HTTP/1.1 401 Unauthorized", ""},
      {post_request("/mcp", R"([{"id":1,"method":"ping"}])", auth), "HTTP/1.1 202 Accepted", ""},
      {post_request("/mcp", R"({"id":null,"method":"ping"})", auth), "HTTP/1.1 200 OK",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {post_request("/mcp", R"({"id":"probe","method":"server/discover"})", auth),
       "HTTP/1.1 200 OK",
       R"({"error":{"code":-32601,"message":"unknown method server/discover"},"id":"probe","jsonrpc":"2.0"})"},
      {post_request("/mcp", call, auth), "HTTP/1.1 200 OK",
       R"({"error":{"code":-32601,"message":"unknown method nope"},"id":7,"jsonrpc":"2.0"})"},
      {post_request("/mcp", R"({"id":7,"method":5})", auth), "HTTP/1.1 200 OK",
       R"({"error":{"code":-32601,"message":"unknown method "},"id":7,"jsonrpc":"2.0"})"},
      {post_request("/mcp", init(""), auth), "HTTP/1.1 200 OK", init_result("2025-06-18")},
      {post_request("/mcp", init(R"(,"params":{"protocolVersion":"2024-11-05"})"), auth),
       "HTTP/1.1 200 OK", init_result("2024-11-05")},
      {post_request("/mcp", init(R"(,"params":{"protocolVersion":20241105})"), auth),
       "HTTP/1.1 200 OK", init_result("2025-06-18")},
      {post_request("/mcp", R"({"id":2,"method":"tools/call"})", auth), "HTTP/1.1 200 OK",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})"},
      // Refused by the HTTP layer before any token is looked at.
      {post_request("/mcp", "not json"), "HTTP/1.1 400 Bad Request", "invalid JSON body"},
      {post_request("/mcp", call, auth, "text/plain"), "HTTP/1.1 415 Unsupported Media Type",
       "expected a JSON body"},
      {"GET /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /approve/" + e.chef + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {post_request("/elsewhere", call, auth), "HTTP/1.1 404 Not Found", ""},
      {post_request("/approve/", "{}"), "HTTP/1.1 404 Not Found", ""},
      {post_request("/approve/" + std::string(64, 'a'), "{}"), "HTTP/1.1 401 Unauthorized", ""},
      {post_request("/approve/" + e.chef, "[]"), "HTTP/1.1 400 Bad Request",
       "expected a JSON object"},
  };
  // The order of the checks shows in the table. A wrong HTTP method gives 405 with or without a
  // token, and a body that is not JSON gives 400 without one. Among the well-formed calls to /mcp,
  // a missing token gives 401 even for a notification.
  for (const auto& c : cases) {
    std::string answer = e.exchange(c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request;
    EXPECT_EQ(body_of(answer), c.body) << c.request;
  }
}

// A token is 64 lowercase hex digits. Every request for one makes a new token, and the earlier
// ones stay valid, so an agent that is already running is not cut off when another start asks for
// the same member.
TEST(ToolEndpoint, BearerTokens) {
  Endpoint e;
  EXPECT_EQ(e.chef.size(), 64u);
  EXPECT_EQ(e.chef.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string later = e.core.mcp_token(e.ws.id, "chef");
  EXPECT_NE(later, e.chef);
  std::string ping = R"({"id":1,"method":"ping"})";
  struct Case {
    std::string header;
    bool accepted;
  } cases[] = {
      {"Authorization: Bearer " + e.chef + "\r\n", true},
      {"authorization: Bearer " + later + "\r\n", true},
      {"AUTHORIZATION: Bearer " + e.chef + "\r\n", true},  // an earlier start's token still counts
      {"Authorization: bearer " + e.chef + "\r\n", false},
      {"Authorization: Bearer  " + e.chef + "\r\n", false},
      {"Authorization: Bearer " + e.chef + "x\r\n", false},
      {"Authorization: " + e.chef + "\r\n", false},
      {"Authorization: Bearer\r\n", false},
      {"", false},
  };
  // The name of the header may be in any case, but its value must be "Bearer", one space and the
  // exact token. A lowercase "bearer", a second space or one extra character is answered with 401.
  for (const auto& c : cases) {
    std::string answer = e.exchange(post_request("/mcp", ping, c.header));
    EXPECT_EQ(status_line(answer), c.accepted ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized")
        << c.header;
  }
  // HTTP strips blanks around a header's value, so the exact header text is checked apart.
  auto with = [&](std::string value) {
    // Builds the request by hand, without the HTTP parser, and so writes the header name in
    // lowercase itself. This lets a trailing space, a control character or a non-ASCII byte reach
    // caller_of exactly as given.
    return http::Request{"POST", "/mcp", {{"authorization", std::move(value)}}, "", {}};
  };
  EXPECT_EQ(mcp::caller_of(e.core, with("Bearer " + e.chef)), (Caller{e.ws.id, "chef"}));
  EXPECT_FALSE(mcp::caller_of(e.core, with("Bearer " + e.chef + " ")));
  EXPECT_FALSE(mcp::caller_of(e.core, with("Bearer " + e.chef + "\x7f")));
  EXPECT_FALSE(mcp::caller_of(e.core, with("Bearer é" + e.chef)));
}

// The order of the lists is part of the check. An expert's list starts with submit_report and ends
// with approve, and the skills decide what stands between them: finance adds usage, while hr adds
// usage, team and tasks. Skill ids are compared exactly, so "HR" and " hr" add nothing.
TEST(ToolEndpoint, EachCallerListsItsTools) {
  Endpoint e;
  EXPECT_EQ(e.tool_names(e.chef),
            (std::vector<std::string>{"approve", "usage", "team", "hire", "delegate", "tasks",
                                      "plan", "start", "app_ui", "integrate", "rework", "cancel",
                                      "record_decision", "write_report", "update_skill",
                                      "set_point"}));
  using Names = std::vector<std::string>;
  struct Case {
    std::vector<std::string> skills;
    Names tools;
  } cases[] = {
      {{}, {"submit_report", "approve"}},
      {{"go-dev"}, {"submit_report", "approve"}},
      {{"finance"}, {"submit_report", "usage", "approve"}},
      {{"hr"}, {"submit_report", "usage", "team", "tasks", "approve"}},
      {{"go-dev", "hr"}, {"submit_report", "usage", "team", "tasks", "approve"}},
      {{"HR"}, {"submit_report", "approve"}},
      {{" hr"}, {"submit_report", "approve"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The members are named x0, x1 and so on in table order. The checks after the loop rely on x4
    // being the one with both go-dev and hr, so a new row above that one would shift them.
    std::string token = e.expert("x" + std::to_string(n++), c.skills);
    EXPECT_EQ(e.tool_names(token), c.tools) << testing::PrintToString(c.skills);
  }
  // A member who left the team, or a workspace that is gone: an expert without skills.
  EXPECT_EQ(e.tool_names(e.core.mcp_token(e.ws.id, "gone")), (Names{"submit_report", "approve"}));
  EXPECT_EQ(e.tool_names(e.core.mcp_token("nowhere", "x0")), (Names{"submit_report", "approve"}));
  EXPECT_EQ(e.core.skills_of({e.ws.id, "x4"}), (std::vector<std::string>{"go-dev", "hr"}));
  EXPECT_TRUE(e.core.skills_of({"nowhere", "x4"}).empty());
}

// The texts agents read about their tools, word for word.
TEST(ToolCatalog, DescriptionsAndSchemas) {
  // Gathers the manager's tools and those of an hr expert by name. The expert's `team` has a text
  // of its own and is kept as "team/expert"; its usage, tasks and approve replace the manager's
  // entries. That makes 18: the manager's 16, the expert's team and submit_report.
  std::map<std::string, Json> tools;
  for (const Json& t : mcp::tools_for({"w", "chef"}, {})) tools[t["name"]] = t;
  for (const Json& t : mcp::tools_for({"w", "x"}, {"hr"}))
    tools[t["name"].get<std::string>() + (t["name"] == "team" ? "/expert" : "")] = t;
  // Stops here if the count is off, since a tool added to the catalog without a row below would
  // otherwise go unchecked.
  ASSERT_EQ(tools.size(), 18u);
  struct Case {
    std::string tool, description;
    std::vector<std::string> required;
  } cases[] = {
      {"approve", "Internal: permission prompts are routed here. Do not call it yourself.",
       {"tool_name", "input"}},
      {"usage", "Token usage of every agent of the project, and the subscription quotas of the account.", {}},
      {"team", "List the team: members, roles, skills, models and what they are doing. Also lists the skill catalog with ready-made people.", {}},
      {"team/expert", "List the team: members, roles, skills, models and states, plus the job catalog.", {}},
      {"hire", "Add an expert to the team from the skill catalog. Without a name, the ready-made person of the skill joins.", {"skill"}},
      {"delegate", "Give a ticket to an expert. The expert works in the project folder (several experts can work at once on different files); you get a [Pelko] message when it is done.",
       {"assignee", "title", "brief", "estimate"}},
      {"tasks", "List the tickets and their status.", {}},
      {"plan", "Add a ticket to the backlog without starting it (like a Jira ticket in To Do).", {"title", "brief", "estimate"}},
      {"start", "Start a ticket of the backlog: the assignee begins working on it.", {"task"}},
      {"app_ui", "Change the Pelko app interface of this workspace (the page the user sees on the phone and the desktop). The team's UI designer does it; the page is published automatically.", {"request"}},
      {"integrate", "Commit the files a ticket in review touched (one commit) and close the ticket.", {"task"}},
      {"rework", "Send a ticket in review back to its expert with feedback.", {"task", "feedback"}},
      {"cancel", "Cancel a ticket. Its uncommitted changes stay in the folder: revert them yourself (git checkout -- <files>) if needed.", {"task"}},
      {"record_decision", "Record a durable project decision in the project memory. The user reads it: write it in the user's language.", {"decision"}},
      {"write_report", "File a report (compte rendu) in the project memory. The user reads it: write it in the user's language, short paragraphs, no code.", {"title", "content"}},
      {"update_skill", "Publish a new version of a skill's instructions, shared by every project of this PC (the previous versions are kept for rollback). Use it when a ticket proves the method must change for good, never for one project's details.",
       {"skill", "instructions"}},
      {"set_point", "Update the summary at the top of \"Le point\", the status screen the user opens without asking you. The board itself (tickets, estimates, decisions, reports) is kept up to date automatically. Longer than 1000 characters, the summary is cut.",
       {"summary"}},
      {"submit_report", "Submit your report for the ticket you are working on. Call it once, at the end of the work.", {"report", "status"}},
  };
  for (const auto& c : cases) {
    const Json& t = tools[c.tool];
    EXPECT_EQ(t["description"], c.description) << c.tool;
    EXPECT_EQ(t["inputSchema"]["type"], "object") << c.tool;
    // The order of the required names counts too. A tool that needs nothing must still send an
    // empty list, not null, because Json made from an empty vector is [].
    EXPECT_EQ(t["inputSchema"]["required"], Json(c.required)) << c.tool;
    EXPECT_TRUE(t["inputSchema"]["properties"].is_object()) << c.tool;
  }
  // Each kind of property, and the keys in sorted order as they go out.
  EXPECT_EQ(json::compact(tools["approve"]["inputSchema"]),
            R"({"properties":{"input":{"type":"object"},"tool_name":{"description":"Tool","type":"string"}},"required":["tool_name","input"],"type":"object"})");
  // Here `model` is limited to three names by its enum, while `skill` is free text with examples
  // in its description. The required list of hire holds just the skill, so the other two may be
  // left out.
  EXPECT_EQ(json::compact(tools["hire"]["inputSchema"]["properties"]),
            R"({"model":{"description":"Optional model override","enum":["opus","sonnet","haiku"],"type":"string"},"name":{"description":"Optional first name for the expert","type":"string"},"skill":{"description":"Skill id from the catalog, e.g. go-dev, reviewer","type":"string"}})");
  // cases[1] is the row for usage. The index is fixed, so a row put in before it would compare the
  // wrong description. The text also shows that a tool without parameters still sends an empty
  // `properties` object.
  EXPECT_EQ(json::compact(tools["usage"]), R"({"description":")" + cases[1].description +
                                                R"(","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"usage"})");
  // The delimiter j is needed because the text itself contains a closing bracket followed by a
  // quote, after "5 to 60", which would end a plain raw string.
  const std::string estimate =
      R"j({"description":"Your estimate of the work, in minutes (an AI expert: typically 5 to 60)","type":"integer"})j";
  // The three tools share one wording, but app_ui does not list the estimate as required, while
  // delegate and plan do.
  for (const char* name : {"delegate", "plan", "app_ui"})
    EXPECT_EQ(json::compact(tools[name]["inputSchema"]["properties"]["estimate"]), estimate) << name;
  // These are the plain text properties: a description and the type "string", nothing more. The
  // comparison is on the whole object, so an enum or another key added to one of them fails here.
  // Properties of another shape are checked on their own.
  struct Property {
    std::string tool, property, description;
  } properties[] = {
      {"delegate", "assignee", "Name or id of the expert"},
      {"delegate", "title", "Short title of the ticket"},
      {"delegate", "brief", "In English: goal, context, constraints, acceptance criteria"},
      {"plan", "title", "Short title"},
      {"plan", "brief", "In English: goal, context, constraints, acceptance criteria"},
      {"plan", "assignee", "Optional: name or id of the expert who will do it"},
      {"start", "task", "Ticket id, e.g. T-4"},
      {"start", "assignee", "Optional: give it to someone else"},
      {"app_ui", "request", "What the user wants, in English: content, layout, actions"},
      {"integrate", "task", "Ticket id, e.g. T-3"},
      {"rework", "task", "Ticket id"},
      {"rework", "feedback", "What must change, in English"},
      {"cancel", "task", "Ticket id"},
      {"record_decision", "decision", "The decision, one sentence, in the user's language"},
      {"record_decision", "why", "Why, one sentence, in the user's language"},
      {"write_report", "title", "Short title, in the user's language"},
      {"write_report", "content", "The report, in the user's language: what was done, what remains, problems"},
      {"update_skill", "skill", "Skill id, e.g. rust-dev, or a new lowercase-dashed id"},
      {"update_skill", "instructions", "The whole method, in English: role, tools and commands to use, checks to run, rules learnt. Replaces the previous text."},
      {"set_point", "summary", "2 to 4 short sentences in the user's language: where the project stands, what blocks, what is next"},
      {"submit_report", "report", "Concise English report: what you did, files changed, how you tested, open points."},
  };
  for (const auto& p : properties)
    EXPECT_EQ(tools[p.tool]["inputSchema"]["properties"][p.property],
              (Json{{"description", p.description}, {"type", "string"}}))
        << p.tool << " " << p.property;
  EXPECT_EQ(tools["submit_report"]["inputSchema"]["properties"]["status"],
            (Json{{"description", "done, or blocked if you could not finish"},
                  {"enum", {"done", "blocked"}},
                  {"type", "string"}}));
}

// Skill ids and tool names must match exactly, so "Finance" and "Submit_report" are refused. One
// matching skill is enough, whatever else the member has, but no pair of skills opens a manager's
// tool such as plan. approve is refused here although experts see it in their list and can call it
// over /mcp, so this function is not what lets that call through.
TEST(ToolCatalog, ExpertsMayCallBySkill) {
  struct Case {
    std::vector<std::string> skills;
    std::string tool;
    bool allowed;
  } cases[] = {
      {{}, "submit_report", true},        {{"finance"}, "usage", true},
      {{"hr"}, "usage", true},            {{"Finance"}, "usage", false},
      {{"go-dev"}, "usage", false},       {{"hr"}, "team", true},
      {{"finance"}, "team", false},       {{"go-dev", "hr"}, "tasks", true},
      {{"HR"}, "tasks", false},           {{"hr", "finance"}, "plan", false},
      {{"hr"}, "approve", false},         {{"hr"}, "Submit_report", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::expert_may_call(c.skills, c.tool), c.allowed)
        << c.tool << " " << testing::PrintToString(c.skills);
}

// Both askers of the user's permission: the guard's route and the "approve" tool. The
// request waits for the user's answer, which makes the reply.
TEST(ToolEndpoint, PermissionRequestsWaitForTheUser) {
  Endpoint e;
  // An expert, not the manager, makes these requests, so the test also shows that an approval
  // carries the id of the member whose token was used.
  std::string dev = e.expert("dev", {"go-dev"});
  // `summary` is what the user reads: the command, or else the file path, or else the input as
  // JSON. The guard's route takes a missing tool for "Bash" and prints a missing input as "null";
  // the approve tool says "tool" and "{}" for the same gaps, and also "tool" for a name that is
  // not a string. When allowed, the approve tool hands the input back as updatedInput, with sorted
  // keys.
  struct Case {
    std::string request;
    bool allow;
    std::string tool, summary, body;
  } cases[] = {
      {post_request("/approve/" + dev, "{}"), true, "Bash", "null", R"({"allow":true})"},
      {post_request("/approve/" + dev, R"({"input":{"command":"git push"},"tool":"Bash"})"), false,
       "Bash", "git push", R"({"allow":false})"},
      {post_request("/approve/" + dev, R"({"tool":"Edit","input":{"file_path":"src/a.go"}})"),
       true, "Edit", "src/a.go", R"({"allow":true})"},
      {post_request("/mcp",
                    R"({"id":3,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Write","input":{"file_path":"b","content":"x"}}}})",
                    bearer(dev)),
       true, "Write", "b",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"behavior\":\"allow\",\"updatedInput\":{\"content\":\"x\",\"file_path\":\"b\"}}","type":"text"}]}})"},
      {post_request("/mcp", R"({"id":4,"method":"tools/call","params":{"name":"approve"}})",
                    bearer(dev)),
       true, "tool", "{}",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"behavior\":\"allow\",\"updatedInput\":{}}","type":"text"}]}})"},
      {post_request("/mcp",
                    R"({"id":5,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":7,"input":{"command":"rm -r x"}}}})",
                    bearer(dev)),
       false, "tool", "rm -r x",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"{\"behavior\":\"deny\",\"message\":\"The user refused (or did not answer). Do not retry; find another way or report it.\"}","type":"text"}]}})"},
  };
  for (const auto& c : cases) {
    // The exchange blocks until the user has answered, so it runs on another thread while this one
    // plays the user. It captures `c` by reference, which holds because answer.get() waits for it
    // before the loop moves on.
    auto answer = std::async(std::launch::async, [&] { return e.exchange(c.request); });
    Approval a = e.pending();
    EXPECT_EQ(a.workspace_id, e.ws.id);
    EXPECT_EQ(a.agent_id, "dev");
    EXPECT_EQ(a.tool, c.tool) << c.request;
    EXPECT_EQ(a.summary, c.summary) << c.request;
    e.core.answer_approval(a.id, c.allow);
    std::string reply = answer.get();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_EQ(body_of(reply), c.body) << c.request;
    // An answered request has to leave the list at once, as the next round's pending() expects to
    // find exactly one entry.
    EXPECT_TRUE(e.core.pending_approvals().empty());
  }
}

// A client that stops waiting takes its request with it: nothing stays listed for the user.
TEST(ToolEndpoint, AClientThatClosesWithdrawsItsRequest) {
  Endpoint e;
  // The same command goes through both routes, since each has its own way of waiting for the user
  // and both must notice that the client is gone.
  std::string requests[] = {
      post_request("/approve/" + e.chef, R"({"input":{"command":"git push"},"tool":"Bash"})"),
      post_request("/mcp",
                   R"({"id":1,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"git push"}}}})",
                   bearer(e.chef)),
  };
  for (const auto& request : requests) {
    Client client(e.port);
    client.send(request);
    // Closing before the request is listed would test nothing, so the loop first waits until the
    // core knows of it.
    Approval a = e.pending();
    client.close();
    EXPECT_TRUE(eventually([&] { return e.core.pending_approvals().empty(); })) << request;
    // A withdrawn request is announced as resolved with `false`, the same as a refusal, so that a
    // screen showing it can take it down. The search goes through the whole list of events by
    // approval id, because the second round still sees the event of the first.
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : e.lives<live::ApprovalResolved>())
        if (r == live::ApprovalResolved{e.ws.id, a.id, false}) return true;
      return false;
    }));
  }
  // The connection still serves while nobody waits: a keep-alive client is unaffected.
  EXPECT_EQ(e.rpc({{"id", 2}, {"method", "ping"}})["result"], Json::object());
}

// The real guard executable asks the real endpoint for an "ask" rule, and exits as the user
// decides; a guard that is stopped while it waits leaves nothing pending.
TEST(ToolEndpoint, TheGuardExecutableAsksTheUser) {
  Endpoint e;
  std::string token = e.expert("dev", {});
  fs::path policy = e.root / "dev.json";
  GuardPolicy rules;
  rules.root = e.ws.path;
  // The rule is the start of a command: "git push" also catches "git push origin main", and the
  // user is shown the full command, not the rule.
  rules.ask = {"git push"};
  // The token is the last part of the path, not a header, so the guard needs nothing but this
  // policy file to ask in the name of the expert.
  rules.approval_url = "http://127.0.0.1:" + std::to_string(e.port) + "/approve/" + token;
  write_guard_policy(policy, rules);
  // The tool call the guard is to judge, in the form it reads from its standard input. The file is
  // opened afresh for every start, so the three runs get the same input.
  test::write_text(e.root / "stdin",
                   R"({"tool_name":"Bash","tool_input":{"command":"git push origin main"},"cwd":")" +
                       e.ws.path.string() + "\"}");

  // Starts the guard with descriptors 0 and 2 pointing at files. O_TRUNC empties the error file on
  // each start, so a message from an earlier run cannot pass for one of this run.
  auto start_guard = [&] {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, (e.root / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, (e.root / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn wants writable strings in argv, so the arguments are held in local strings and
    // passed by data(). They are needed only during the call, as the new process gets its own
    // copy.
    std::string exe = PELKO_EXE, flag = "--pelko-guard", file = policy.string();
    char* argv[] = {exe.data(), flag.data(), file.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
    return pid;
  };
  auto exit_code = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Folds both ways of ending into one number: the exit code as it is, or the signal as a
    // negative value. A guard killed by SIGTERM gives -15 on Linux, which cannot be mistaken for a
    // code it chose.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  };

  for (bool allow : {true, false}) {
    pid_t guard = start_guard();
    Approval a = e.pending();
    EXPECT_EQ(a.agent_id, "dev");
    EXPECT_EQ(a.tool, "Bash");
    EXPECT_EQ(a.summary, "git push origin main");
    e.core.answer_approval(a.id, allow);
    // Exit code 0 lets the tool call go on; 2 blocks it, with the reason on standard error. The
    // file is read after the wait, when the process has ended and its output is complete.
    EXPECT_EQ(exit_code(guard), allow ? 0 : 2);
    EXPECT_EQ(test::read_text(e.root / "stderr"),
              allow ? "" : std::string(guard::kRefused) + "\n");
  }

  // This guard gets no answer. pending() is called for its wait: once the request is listed, the
  // guard is surely connected, and the signal reaches it in the middle of its wait.
  pid_t guard = start_guard();
  e.pending();
  ::kill(guard, SIGTERM);
  // The negative value shows that the signal itself ended the guard and that it did not exit on
  // its own terms. The system then closes its connection, which is what the endpoint notices in
  // the next check.
  EXPECT_EQ(exit_code(guard), -SIGTERM);
  EXPECT_TRUE(eventually([&] { return e.core.pending_approvals().empty(); }));
}

// A failed accept (no descriptor left) is only a pause.
TEST(ToolEndpoint, AnAcceptWithoutDescriptorsIsRetried) {
#ifdef PELKO_SANITIZE
  GTEST_SKIP() << "the sanitizers need descriptors of their own to check memory (a pipe per "
                  "check): with none left they report faults that are not there";
#endif
  LogRecords logs("pelko_core::mcp");
  Endpoint e;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  Client waiting;  // its descriptor made while there are some
  // dup returns the lowest free number, and closing it frees that number again. If 0 to 11 are in
  // use, this gives 12, and a limit of 12 allows exactly the numbers already taken, so the next
  // descriptor asked for is refused.
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  // Only the soft limit is lowered; the hard one stays as it was, so the test can raise the limit
  // again without special rights.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The system completes the connection on its own and queues it on the listener, so this succeeds
  // although the server cannot accept it yet.
  waiting.connect(e.port);
  // The result is kept and checked after the limit is back. Leaving the test here would keep the
  // tight limit for the tests that follow, and the failure message may need a descriptor itself.
  bool warned = eventually([&] { return logs.has("WARN accept failed: Too many open files"); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(warned) << testing::PrintToString(logs.lines());
  // The request goes out on the connection that was refused a descriptor before. An answer proves
  // that it stayed in the queue and that the server accepted it on a later try.
  std::string answer = waiting.send(post_request("/mcp", R"({"id":1,"method":"ping"})", bearer(e.chef))).answer();
  EXPECT_EQ(body_of(answer), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// A listener that can no longer accept is forgotten, and the next agent start binds a new one.
TEST(ToolEndpoint, ADeadListenerIsReplaced) {
  LogRecords logs("pelko_core::mcp");
  Endpoint e;
  int listener = -1;
  // The core does not hand out its listening socket, so the test looks for it among the open
  // descriptors of its own process.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t size = sizeof listening;
    // getsockname fails for anything that is not a socket, which skips plain files and pipes.
    // Accepted connections have the same local port as the listener, so SO_ACCEPTCONN is needed to
    // tell the listening socket apart.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == e.port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
      listener = fd;
  }
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  // The stored port has to be cleared, because mcp_url would otherwise have no reason to bind
  // again and agents would be sent to a port where nobody answers. The clearing happens on a
  // server thread, hence the wait.
  EXPECT_TRUE(eventually([&] { return !e.core.inner().tool_port.get(); }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : logs.lines())
      if (line.starts_with("ERROR MCP server stopped: ")) return true;
    return false;
  })) << testing::PrintToString(logs.lines());
  // The new port is read from the URL and not compared with the old one, as the system is free to
  // pick either.
  std::uint16_t fresh = port_of(e.run(e.core.mcp_url()));
  EXPECT_EQ(e.core.inner().tool_port.get(), fresh);
  // The token was made before the listener died and is still accepted: tokens belong to the core,
  // not to a listener, so running agents keep theirs.
  std::string answer = Client(fresh).send(post_request("/mcp", R"({"id":1,"method":"ping"})", bearer(e.chef))).answer();
  EXPECT_EQ(body_of(answer), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(ToolEndpoint, AnInMemoryConnectionIsServedLikeASocket) {
  test::TempDir root;
  Core core = Core::create(root / "config", 7777);
  // Three messages are sent one after another on a single connection. The first two are answered
  // in order, and the connection stays open between them because neither asks to close it. The
  // POST has no content type and still gets 404, so the path is checked before the body. The last
  // one is not HTTP and ends the exchange without a reply.
  std::string answers = http::serve_bytes(
      "GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
      "not HTTP\r\n\r\n",
      [core](http::Request r) { return mcp::route(core, std::move(r)); });
  auto second = answers.find("HTTP/1.1 404 Not Found\r\n");
  EXPECT_EQ(answers.find("HTTP/1.1 405 Method Not Allowed\r\n"), 0u) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  // Searching from one past the second status line skips that line itself; another "HTTP/" after
  // it would be an answer to the broken message.
  EXPECT_EQ(answers.find("HTTP/", second + 1), std::string::npos) << answers;
}

}  // namespace
}  // namespace pelko
