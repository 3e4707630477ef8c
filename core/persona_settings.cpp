#include "core/persona_settings.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/guard.hpp"

namespace pelko::persona {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHookMatcher = "Read|Edit|Write|MultiEdit|NotebookEdit|Glob|Grep|LS|Bash";

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::string> forbidden_entries(const std::vector<std::string>& forbidden,
                                           const fs::path& workdir) {
  fs::path root = guard::resolve("", workdir.native());
  std::vector<std::string> out;
  for (const auto& entry : forbidden) {
    std::string e = trim(entry);
    if (e.empty() || guard::is_under(root, guard::resolve(workdir, e))) continue;
    out.push_back(std::move(e));
  }
  return out;
}

GuardPolicy guard_policy(const GuardRules& rules, const fs::path& project, std::string_view agent_id,
                         const fs::path& workdir, bool page_mode,
                         std::optional<std::string> approval_url) {
  const fs::path d = project / ".pelko";
  GuardPolicy p;
  p.root = workdir;
  for (const auto& e : forbidden_entries(rules.forbidden, workdir))
    p.forbidden.push_back(guard::resolve(workdir, e));
  // The agents can never read or change their own guard policies.
  p.forbidden.push_back(d / "guard");
  if (page_mode) {
    // Nothing read-only: writableOnly alone confines the page session.
  } else if (agent_id == "ui") {
    for (const char* name : {"workspace.json", "team.json", "history.jsonl", "sessions.json",
                             "usage.json", "agents", "skills", "memory"})
      p.read_only.push_back(d / name);
  } else {
    p.read_only.push_back(d);
  }
  // What the user's git, CLI, tools and later sessions read at their start is never the
  // team's, even with the sandbox off. A path that is not UTF-8 can be named by no tool call,
  // nor held by the policy file.
  std::optional<fs::path> home = guard::home_folder();
  if (!page_mode)
    for (auto& entry : guard::protected_paths(project, rules.claude_config_dir, home))
      if (is_utf8(entry.path.native())) p.read_only.push_back(std::move(entry.path));
  // What the sandbox hides: Pelko's places, and every project's data in the CLI's profile.
  fs::path root = guard::real_path(workdir);
  std::optional<fs::path> real_home = home ? std::optional(guard::real_path(*home)) : std::nullopt;
  for (const auto& hidden : rules.hidden)
    if (is_utf8(hidden.native()) && !guard::is_under(root, hidden) &&
        !(real_home && guard::is_under(*real_home, hidden)))
      p.forbidden.push_back(hidden);
  fs::path profile = guard::profile_folder(rules.claude_config_dir, home.value_or("/root"));
  for (auto& entry : guard::profile_shared(profile))
    if (is_utf8(entry.path.native())) p.forbidden.push_back(std::move(entry.path));
  p.shell_outside = guard::default_shell_outside();
  p.outside_read = rules.outside_read;
  p.outside_write = rules.outside_write;
  if (page_mode) p.writable_only = d / "ui";
  for (const auto& entry : rules.ask_before)
    if (std::string e = trim(entry); !e.empty()) p.ask.push_back(std::move(e));
  if (rules.sudo_mode == "ask") p.ask.emplace_back("sudo");
  p.approval_url = std::move(approval_url);
  return p;
}

void make_read_only(GuardPolicy& policy) { policy.writable_only = policy.root / ".pelko-read-only"; }

std::string settings(const GuardRules& rules, const fs::path& workdir, const fs::path& policy_file,
                     const fs::path& guard_exe) {
  Json deny = Json::array();
  if (rules.sudo_mode == "deny") deny.push_back("Bash(sudo:*)");
  for (const auto& entry : forbidden_entries(rules.forbidden, workdir)) {
    std::string f = strip_slashes(entry);
    deny.push_back("Read(./" + f + "/**)");
    deny.push_back("Edit(./" + f + "/**)");
  }

  Json hook = Json::object();
  // The CLI runs the command through a shell and lets the tool run on any exit but 2: a
  // guard that cannot start (127, 126) or dies of a signal must block too.
  hook["command"] = shell_quote(utf8_lossy(guard_exe.native())) + " --pelko-guard " +
                    shell_quote(utf8_lossy(policy_file.native())) + " || exit 2";
  hook["timeout"] = guard::kHookTimeoutSeconds;
  hook["type"] = "command";
  Json matcher = Json::object();
  matcher["hooks"] = Json::array({hook});
  matcher["matcher"] = kHookMatcher;

  Json v = Json::object();
  // Keeps the guard on whatever the user's own settings say.
  v["disableAllHooks"] = false;
  v["hooks"]["PreToolUse"] = Json::array({matcher});
  v["permissions"]["allow"] = Json::array(
      {"Bash", "Read", "Edit", "Write", "Glob", "Grep", "WebFetch", "WebSearch", "mcp__pelko"});
  v["permissions"]["deny"] = deny;
  return json::compact(v);
}

std::string mcp_config(std::string_view url, std::string_view token) {
  Json server = Json::object();
  // Without it the CLI hides the tools behind its own tool search, and the agent never
  // reads their descriptions.
  server["alwaysLoad"] = true;
  server["headers"]["Authorization"] = "Bearer " + std::string(token);
  server["type"] = "http";
  server["url"] = url;
  Json v = Json::object();
  v["mcpServers"]["pelko"] = server;
  return json::compact(v);
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace pelko::persona
