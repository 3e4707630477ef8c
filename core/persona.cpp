#include "core/persona.hpp"

#include <optional>
#include <vector>

#include "core/base/text.hpp"
#include "core/instructions.hpp"
#include "core/memory.hpp"
#include "core/project_files.hpp"
#include "core/skills.hpp"

namespace pelko::persona {
namespace fs = std::filesystem;

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// "- Name (id) — role [skills: a, b]" for each other member, or "- (nobody yet)".
std::string team_lines(const Workspace& workspace, const Agent& self) {
  std::vector<std::string> lines;
  for (const Agent& member : workspace.team) {
    if (member.id == self.id) continue;
    std::string line = "- " + member.name + " (" + member.id + ") \u2014 " + member.role;
    if (!member.skills.empty()) line += " [skills: " + join(member.skills, ", ") + "]";
    lines.push_back(std::move(line));
  }
  return lines.empty() ? "- (nobody yet)" : join(lines, "\n");
}

std::string catalog_lines(const Workspace& workspace, const SkillStore& store,
                          std::string_view language) {
  std::vector<std::string> lines;
  for (const SkillInfo& skill : skills::catalog(workspace.path, store, workspace.stack, language)) {
    lines.push_back("- " + skill.id + " [" + skill.department + "]: " + skill.role +
                    (skill.suggested ? " (matches this project)" : ""));
  }
  return join(lines, "\n");
}

std::string memory_section(const Workspace& workspace) {
  std::string briefing = Memory(workspace.path).briefing();
  return briefing.empty() ? "" : "\n\nProject memory:\n" + briefing;
}

std::string exceptions(const Policy& policy) {
  std::string out;
  if (!policy.extra_read.empty())
    out += " Exception, you may read and run from: " + join(policy.extra_read, ", ") + ".";
  if (!policy.extra_write.empty())
    out += " Exception, you may read and write in: " + join(policy.extra_write, ", ") + ".";
  return out;
}

std::string sudo_rule(const Policy& policy) {
  std::string_view mode = policy.sudo_mode();
  if (mode == "ask")
    return "\n- Use sudo only when really needed: the user must approve it each time.";
  if (mode == "deny") return "\n- Never use sudo.";
  return "";
}

std::string forbidden_rule(const Policy& policy) {
  if (policy.forbidden.empty()) return "";
  return "\n- Never read or write these paths: " + join(policy.forbidden, ", ") + ".";
}

// ".pelko/agents/{id}.md" as read, or nothing. The id becomes a file name, so only ids
// that cannot leave that folder are looked up.
std::optional<std::string> extra_instructions(const Workspace& workspace, const Agent& agent) {
  if (!skills::valid_id(agent.id)) return std::nullopt;
  // Missing or unreadable: the member simply has none.
  return project_files::read_text(workspace.path, fs::path(".pelko/agents") / (agent.id + ".md"));
}

std::string extra_section(const Workspace& workspace, const Agent& agent) {
  std::optional<std::string> text = extra_instructions(workspace, agent);
  return text ? "\n\nAdditional instructions from the user:\n" + *text : "";
}

// The project's instruction files, which the CLI no longer reads itself (it reads no settings
// source of the repository), each framed as the CLI frames it.
std::string project_instructions(const Workspace& workspace) {
  std::string out;
  for (const instructions::Section& s :
       instructions::gather(workspace.path, kProjectInstructionsBytes))
    out += "\n\nContents of " + (workspace.path / s.path).string() +
           (s.local ? " (user's private project instructions, not checked in):\n\n"
                    : " (project instructions, checked into the codebase):\n\n") +
           s.text;
  return out;
}

std::string rules(const Workspace& workspace, const Agent& agent) {
  const Policy& policy = workspace.policy;
  return "Rules:\n"
         "- Stay inside your working folder. Never read, write or run anything outside it." +
         exceptions(policy) + sudo_rule(policy) + forbidden_rule(policy) +
         "\n- Do not edit the files in .pelko/ except when your role says so." +
         extra_section(workspace, agent);
}

}  // namespace

std::string expert_role(const Workspace& workspace, const Agent& agent,
                        const fs::path& skills_dir) {
  const SkillStore store(skills_dir);
  std::vector<std::string> prompts;
  for (const std::string& skill : agent.skills) {
    if (auto text = skills::prompt(workspace.path, store, skill))
      prompts.push_back(std::move(*text));
  }
  std::string roles = prompts.empty() ? "" : "\n\n" + join(prompts, "\n\n");
  return "You are " + agent.name + ", " + agent.role +
         ", a member of a small AI team. You report to the project manager. Work and think in "
         "English. You only take work from the project manager.\n"
         "\n"
         "When you work on a ticket: do the work in the folder the ticket gives you, then call the "
         "`submit_report` tool with a concise English report: what you did, files changed, how you "
         "tested it, open points. If you cannot finish, still submit a report explaining what "
         "blocks you." +
         roles;
}

std::string chef_role(const Workspace& workspace, const Agent& agent, std::string_view language,
                      const fs::path& skills_dir) {
  const SkillStore store(skills_dir);
  const std::string language_name(skills::language_name(language));
  std::string role_prompt = replace_all(skills::prompt(workspace.path, store, "chef").value_or(""),
                                        "{speak}", language_name);
  std::string stack = workspace.stack.empty() ? "unknown" : join(workspace.stack, ", ");

  return "You are " + agent.name +
         ", the project manager of a small AI team working on the project at " +
         workspace.path.string() +
         ". The user drives you from the Pelko app, usually on their phone and often by voice.\n"
         "\n" +
         role_prompt +
         "\n"
         "\n"
         "How the harness works around you:\n"
         "- When a ticket comes back you receive a message starting with [Pelko]: the report, the "
         "controller's verdict and the uncommitted changes. Experts work in the project folder, "
         "several at once on different files; `integrate` commits the files the expert touched as "
         "one commit; `cancel` leaves its changes for you to revert.\n"
         "- Estimate every ticket in minutes: the user sees when it should be done.\n"
         "- A ticket approved by its controller is integrated automatically; one sent back by its "
         "controller goes back to the expert once automatically. You only decide on what comes to "
         "you.\n"
         "\n"
         "Team:\n" +
         team_lines(workspace, agent) +
         "\n"
         "\n"
         "Detected stack: " +
         stack +
         "\n"
         "Skill catalog:\n" +
         catalog_lines(workspace, store, language) + memory_section(workspace);
}

std::string system_prompt(const Workspace& workspace, const Agent& agent, std::string_view language,
                          const fs::path& skills_dir) {
  std::string head = agent.id == "chef" ? chef_role(workspace, agent, language, skills_dir)
                                        : expert_role(workspace, agent, skills_dir);
  return head + project_instructions(workspace) + "\n\n" + rules(workspace, agent);
}

}  // namespace pelko::persona
