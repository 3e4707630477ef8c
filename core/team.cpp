/*
 * Staffs a workspace and answers the questions the ticket workflow asks about its members. Hiring
 * works on a copy of the workspace first, then checks the name and id again on the shared state
 * before it stores the member. The operations that change the shared state do so in a short block,
 * save there and announce the change, and touch sessions or the board only after that block.
 * Skills are compared in canonical form, because a member keeps the skill as it was asked for.
 * Operations that wait for sessions are coroutines behind thin Core methods.
 */
#include "core/team.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"
#include "core/names.hpp"
#include "core/skills.hpp"

namespace pelko {
namespace {

// Only the member's side is converted here, so the caller must pass an id that is already
// canonical.
bool holds_skill(const Agent& member, std::string_view canonical_id) {
  return std::any_of(member.skills.begin(), member.skills.end(),
                     [&](const std::string& s) { return skills::canonical(s) == canonical_id; });
}

}  // namespace

namespace team {

const std::string_view kOnboardingBrief =
    "[Pelko] This project was just added to Pelko. Take a couple of minutes: scan it quickly "
    "(README, folder structure, build files, languages, tests, docs, git log) — do not "
    "change anything. Then staff the team with `hire`: only the experts this project really "
    "needs (usually 2 to 4). Then file a short report with `write_report` titled \"Arrivée "
    "sur le projet\" (what the project is, its stack and state, the team chosen and why), and "
    "`plan` the obvious first tickets if any. Finally tell the user, in 2 or 3 sentences, who "
    "is on the team and why.";

namespace {

// The letter an id keeps of a lower-cased character; none for what becomes "-".
std::optional<char> id_letter(char32_t c) {
  // Expects lower-cased input: a capital falls through to "none" and would become a "-" in the id.
  switch (c) {
    case U'à': case U'á': case U'â': case U'ä': return 'a';
    case U'ç': return 'c';
    case U'è': case U'é': case U'ê': case U'ë': return 'e';
    case U'í': case U'î': case U'ï': return 'i';
    case U'ñ': return 'n';
    case U'ó': case U'ô': case U'ö': return 'o';
    case U'ù': case U'ú': case U'û': case U'ü': return 'u';
    default: break;
  }
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<char>(c);
  return std::nullopt;
}

bool is_reserved(std::string_view id) {
  return std::find(std::begin(kReservedIds), std::end(kReservedIds), id) != std::end(kReservedIds);
}

// The clamp runs in 64 bits, before the narrowing: 4294967297 gives 10080, where narrowing first
// would give 1.
std::optional<std::uint32_t> clamp_estimate(std::uint64_t minutes) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(minutes, kMinEstimate, kMaxEstimate));
}

// One optional "+" and decimal digits, within 64 bits; white space around allowed.
std::optional<std::uint64_t> whole_number(std::string_view raw) {
  std::string text = trim(raw);
  // A view into `text`, which must therefore outlive the loop below.
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // still fits (18446744073709551615), while a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

// "Chloé" gives "chloe". "Chef" gives "chef", which is reserved, so the result is "chef-2".
std::string unique_id(const std::vector<Agent>& members, std::string_view name) {
  std::string lower = unicode_lower(name);
  std::string base;
  // Goes by characters, not bytes: the two bytes of "é" give one letter instead of two dashes.
  for (std::size_t pos = 0; pos < lower.size();) base += id_letter(next_char(lower, pos)).value_or('-');
  auto first = base.find_first_not_of('-');
  // Only the ends are trimmed; dashes inside stay, even in a row, so "Ana  B." with two spaces
  // gives "ana--b".
  base = first == std::string::npos ? "expert" : base.substr(first, base.find_last_not_of('-') - first + 1);

  auto taken = [&](const std::string& id) {
    return is_reserved(id) || std::any_of(members.begin(), members.end(),
                                          [&](const Agent& m) { return m.id == id; });
  };
  std::string candidate = base;
  // The number is always added to `base`, not to the last candidate, so the third "lea" is "lea-3"
  // and not "lea-2-3". The loop ends because the team is finite.
  for (unsigned n = 2; taken(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  return candidate;
}

// One pass tests both id and name, so an earlier member's name wins over a later member's id. The
// result is a copy: changing it does not change the team.
Agent find_agent(const Workspace& workspace, std::string_view text) {
  for (const Agent& member : workspace.team)
    if (ascii_iequal(member.id, text) || ascii_iequal(member.name, text)) return member;
  fail("nobody called {} in the team; hire someone first", text);
}

// The first skill with a controller decides alone. When no teammate holds that controller the
// answer is none, even if a later skill has a controller who is in the team.
std::optional<Agent> controller_of(const Workspace& workspace, std::string_view agent_id) {
  auto member = workspace.agent(agent_id);
  if (!member) return std::nullopt;
  for (const std::string& skill : member->skills) {
    const BuiltinSkill* row = skills::find_builtin(skills::canonical(skill));
    if (!row || !row->controller) continue;
    for (const Agent& mate : workspace.team)
      if (holds_skill(mate, *row->controller)) return mate;
    return std::nullopt;
  }
  return std::nullopt;
}

// Reads the tickets cached in this copy of the workspace, so the answer is as old as the copy. A
// reviewer is free again once the review is there, though the ticket may still be in progress.
bool is_busy(const Workspace& workspace, std::string_view agent_id) {
  return std::any_of(workspace.tasks.begin(), workspace.tasks.end(), [&](const Task& t) {
    if (t.status != TaskStatus::InProgress) return false;
    return t.assignee == agent_id || (t.reviewer == agent_id && !t.review);
  });
}

Verdict verdict(std::string_view text) {
  // Leading white space and letter case don't matter, and 40 characters are enough for the longer
  // phrase, which has 26. The phrase must open the text: "My verdict: approved" gives None.
  std::string head = unicode_upper(first_chars(trim_start(text), 40));
  if (head.starts_with("VERDICT: APPROVED")) return Verdict::Approved;
  if (head.starts_with("VERDICT: CHANGES REQUESTED")) return Verdict::ChangesRequested;
  return Verdict::None;
}

std::optional<std::uint32_t> estimate(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("estimate");
  if (it == args.end()) return std::nullopt;
  const Json& v = *it;
  // Must come before the signed test, which is true for unsigned numbers as well; a value above
  // the signed range would otherwise be read as a negative one.
  if (v.is_number_unsigned()) return clamp_estimate(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // A negative number is no estimate at all, while 0 is one and is raised to 1.
    if (n < 0) return std::nullopt;
    return clamp_estimate(static_cast<std::uint64_t>(n));
  }
  if (v.is_string()) {
    // Agents may send the number as text: "90" counts as 90, but "1.5" or "90 min" gives none.
    if (auto n = whole_number(v.get_ref<const std::string&>())) return clamp_estimate(*n);
  }
  return std::nullopt;
}

// Reads the workspace's memory, not the cached `tasks` that is_busy uses. The match is moved out
// of the list just read, so the caller owns it.
Task open_task(const Workspace& workspace, std::string_view id) {
  for (Task& task : workspace.memory().tasks())
    if (ascii_iequal(task.id, id)) return std::move(task);
  fail("unknown ticket {}", id);
}

void check_model(std::string_view model) {
  // Invalid UTF-8 is settled here, so the loop below decodes only valid text. An empty model
  // passes.
  bool bad = model.starts_with('-') || !is_utf8(model);
  for (std::size_t pos = 0; !bad && pos < model.size();) {
    char32_t c = next_char(model, pos);
    bad = is_white_space(c) || is_control(c);
  }
  if (bad) fail("invalid model {}", model);
}

}  // namespace team

namespace {

// The catalog row of the asked skill, else the built-in row of its canonical id.
SkillInfo hiring_row(const Workspace& workspace, const SkillStore& store, const std::string& skill,
                     const std::string& language) {
  for (SkillInfo& row : skills::catalog(workspace.path, store, {}, language))
    if (row.id == skill) return std::move(row);
  // Reached when no catalog row has exactly the asked id, for instance because the skill was given
  // in a form that only canonical() resolves.
  if (const BuiltinSkill* builtin = skills::find_builtin(skills::canonical(skill))) {
    SkillInfo row = skills::builtin_info(*builtin, language);
    // Clearing it does not keep a controller from joining: Core::hire takes the controller from
    // the built-in row, not from this one.
    row.controller.reset();
    return row;
  }
  fail("unknown skill {}; see the catalog in the `team` tool", skill);
}

// The id a newcomer with this first name gets in `members`; fails when the name is taken
// (ASCII letters folded).
std::string place(const std::vector<Agent>& members, const SkillInfo& row,
                  const std::string& first_name) {
  // Names must be unique because find_agent looks members up by name, with the same folding of
  // ASCII letters.
  for (const Agent& m : members)
    if (ascii_iequal(m.name, first_name)) fail("{} ({}) is already in the team", first_name, m.role);
  bool own_id_free = std::none_of(members.begin(), members.end(),
                                  [&](const Agent& m) { return m.id == row.id; });
  // A row with a name of its own lends its id to the first member who takes it. The next hire of
  // that skill gets an id made from the first name, such as "lea" for "Léa".
  if (row.name && own_id_free) return row.id;
  return team::unique_id(members, first_name);
}

void apply(std::vector<Agent>& team, const UpdateMember& edit) {
  auto it = std::find_if(team.begin(), team.end(),
                         [&](const Agent& m) { return m.id == edit.agent_id; });
  // An edit for a member who has left is dropped without an error.
  if (it == team.end()) return;
  auto set = [](std::string& field, const std::optional<std::string>& value) {
    if (!value) return;
    // A blank value counts as no change, so no field can be emptied this way. The id and the
    // skills are out of a patch's reach.
    if (std::string t = trim(*value); !t.empty()) field = std::move(t);
  };
  set(it->name, edit.patch.name);
  set(it->role, edit.patch.role);
  set(it->avatar, edit.patch.avatar);
  set(it->model, edit.patch.model);
}

void apply(std::vector<Agent>& team, const RemoveMember& edit) {
  std::erase_if(team, [&](const Agent& m) { return m.id == edit.agent_id; });
}

// The coroutines take the core by value: a detached task must not hold `this`.

async::awaitable<void> update_member(Core core, std::string workspace_id, std::string agent_id,
                                     AgentPatch patch) {
  // Checked before the team is touched, so a refused model leaves the other fields of the patch
  // unapplied too. The trimmed text is checked because that is what apply() stores; a blank one
  // changes nothing and needs no check.
  if (patch.model)
    if (std::string model = trim(*patch.model); !model.empty()) team::check_model(model);
  core.edit_team(workspace_id, UpdateMember{agent_id, patch});
  if (!patch.model) co_return;
  // A session on a ticket keeps the model it started with until the ticket is through.
  std::shared_ptr<AgentHandle> handle = co_await running_handle(core, workspace_id, agent_id);
  // A session without a ticket would go on with its old model, so it is stopped at once.
  if (handle && !handle->task()) co_await stop_session(core, workspace_id, agent_id);
}

async::awaitable<void> remove_member(Core core, std::string workspace_id, std::string agent_id) {
  if (agent_id == "chef") fail("la cheffe de projet ne peut pas être retirée");
  // Stopping comes first: if it fails, the exception leaves the member in the team.
  co_await stop_session(core, workspace_id, agent_id);
  core.edit_team(workspace_id, RemoveMember{agent_id});
}

async::awaitable<void> replace_policy(Core core, std::string workspace_id, Policy policy,
                                      UiUrlChange ui_url) {
  {
    // `s` lives only in this block, so the shared state is not held across the co_await calls
    // below.
    auto s = core.state();
    Workspace* w = s->workspace(workspace_id);
    if (!w) fail("workspace inconnu");
    // The order matters: the settings are set before they are saved, and `accepted` then remembers
    // what the new configuration says.
    w->set_settings(std::move(policy), ui_url);
    w->save_config();
    // The user's own choice: the project's file may hold it from now on.
    s->accepted.remember(workspace_id, w->path, ProjectSettings::of(w->config));
    keep_changes(s->accepted);  // the policy is in force already; a store left behind is stricter
    core.registry_changed(s);
  }
  // A fresh copy, taken after the change. The ids are gathered from it before the first stop, so
  // stopping one member cannot alter who else is on the list.
  auto workspace = core.workspace(workspace_id);
  if (!workspace) co_return;
  // Members without a recorded state are stopped too: only a working session is kept.
  std::vector<std::string> resting;
  for (const Agent& member : workspace->team) {
    auto it = workspace->agent_states.find(member.id);
    if (it == workspace->agent_states.end() || it->second.state != AgentState::Working)
      resting.push_back(member.id);
  }
  for (const std::string& id : resting) co_await stop_session(core, workspace_id, id);
}

async::awaitable<void> discover(Core core, std::string workspace_id) {
  auto workspace = core.workspace(workspace_id);
  if (!workspace) co_return;
  core.system_message(workspace_id,
                      fmt::format("Arrivée sur « {} » : la cheffe de projet découvre le projet et "
                                  "constitue l'équipe.",
                                  workspace->name));
  std::string brief(team::kOnboardingBrief);
  std::string chef = "chef";
  // A failed delivery ends as a chat line instead of an exception, so the user learns of it and
  // the project stays added without its discovery.
  try {
    co_await deliver(core, *workspace, chef, brief, false);
  } catch (const std::exception& e) {
    core.system_message(workspace_id,
                        fmt::format("Impossible de lancer la découverte du projet : {}", display(e)));
  }
}

}  // namespace

Agent Core::hire_one(const std::string& workspace_id, const std::string& skill,
                     const std::optional<std::string>& name,
                     const std::optional<std::string>& model) const {
  auto ws = workspace(workspace_id);
  if (!ws) fail("workspace inconnu");
  std::string lang = language();
  // Everything up to the model check works on a copy, so an unknown skill, a taken name or an
  // invalid model fails before the shared state is touched.
  SkillInfo row = hiring_row(*ws, skills(), skill, lang);
  // A missing or blank name falls back to the person of the skill's row.
  std::string first_name = name && !is_blank(*name) ? trim(*name) : row.person;
  // The skill is stored as it was asked for, which is why later comparisons go through
  // skills::canonical.
  Agent member{place(ws->team, row, first_name), first_name, row.role, row.avatar,
               model.value_or(row.model), "chef", {skill}};
  team::check_model(member.model);
  {
    auto s = state();
    Workspace* w = s->workspace(workspace_id);
    if (!w) fail("workspace inconnu");
    // Another hire may have joined since the copy: the name and the id are checked again.
    member.id = place(w->team, row, first_name);
    w->team.push_back(member);
    w->save_team();
    registry_changed(s);
  }
  // Runs after the block, when `s` is gone.
  save_point(workspace_id);
  return member;
}

// Also brings in the controller that the skill's built-in row names, unless a member already holds
// that skill. A skill without a built-in row has no controller here.
Agent Core::hire(const std::string& workspace_id, const std::string& skill,
                 const std::optional<std::string>& name,
                 const std::optional<std::string>& model) const {
  Agent member = hire_one(workspace_id, skill, name, model);
  const BuiltinSkill* row = skills::find_builtin(skills::canonical(skill));
  if (!row || !row->controller) return member;
  // Read again, because hire_one changed the team in the shared state and not in an earlier copy.
  auto ws = workspace(workspace_id);
  if (!ws) fail("workspace inconnu");
  std::string controller(*row->controller);
  bool held = std::any_of(ws->team.begin(), ws->team.end(),
                          [&](const Agent& m) { return holds_skill(m, controller); });
  // Uses hire_one, not hire, so a controller does not bring in a controller of its own.
  if (!held) hire_one(workspace_id, controller);
  return member;
}

// Finds a member with the same first skill who is free, else hires one within the project's limit.
// `busy` itself is among the candidates.
Agent Core::free_colleague(const Workspace& ws, const Agent& busy) const {
  if (busy.skills.empty()) fail("{} has no skill to find a colleague for", busy.name);
  std::string skill = skills::canonical(busy.skills.front());
  // These point into ws.team and hold as long as `ws` is left unchanged.
  std::vector<const Agent*> same;
  for (const Agent& m : ws.team)
    if (!m.skills.empty() && skills::canonical(m.skills.front()) == skill) same.push_back(&m);
  // Without cached tickets nobody can be busy, so the first candidate is taken.
  if (!same.empty() && ws.tasks.empty()) return *same.front();
  for (const Agent* m : same)
    if (!team::is_busy(ws, m->id)) return *m;

  // A limit of 0 counts as 1. With a limit of 3 and two busy experts a third is hired; with three
  // busy experts the call fails and names them.
  std::uint32_t limit = std::max<std::uint32_t>(ws.policy.parallel, 1);
  if (same.size() >= limit) {
    std::vector<std::string> names;
    for (const Agent* m : same) names.push_back(m->name);
    fail("{} experts of {} ({}) are all busy and the project allows {} at once; wait, or raise "
         "the limit in the security settings",
         same.size(), skill, join(names, ", "), limit);
  }
  std::string lang = language();
  // Names in the team must be kept out of the draw, since place() would refuse them.
  std::vector<std::string> used = names::fixed_names(lang);
  for (const Agent& m : ws.team) used.push_back(m.name);
  std::string drawn = names::draw(lang, names::Sex::Either, used);
  // The newcomer takes over the busy member's model. hire_one adds this one member only, never a
  // controller.
  Agent hired = hire_one(ws.id, skill, drawn, busy.model);
  system_message(ws.id, fmt::format("👋 {} rejoint l'équipe : {} est occupé·e et le projet "
                                    "autorise {} {} en parallèle.",
                                    hired.name, busy.name, limit, skill));
  return hired;
}

// Gives the agent the catalog for the project's stack and the current team as indented JSON.
std::string Core::team_summary(const Workspace& ws) const {
  Json catalog = Json::array();
  for (const SkillInfo& row : skills::catalog(ws.path, skills(), ws.stack, language()))
    catalog.push_back(json::to_generic(row.to_json()));
  Json members = Json::array();
  for (const Agent& m : ws.team) {
    auto it = ws.agent_states.find(m.id);
    // A member without a recorded state gets null, which differs from any state's name.
    Json state = it == ws.agent_states.end() ? Json(nullptr)
                                             : Json(std::string(to_string(it->second.state)));
    members.push_back(Json{{"id", m.id},     {"model", m.model},   {"name", m.name},
                           {"role", m.role}, {"skills", m.skills}, {"state", std::move(state)}});
  }
  Json summary = Json::object();
  summary["skillCatalog"] = std::move(catalog);
  summary["team"] = std::move(members);
  return json::pretty(summary);
}

void Core::edit_team(const std::string& workspace_id, const TeamEdit& edit) const {
  {
    auto s = state();
    Workspace* w = s->workspace(workspace_id);
    if (!w) fail("workspace inconnu");
    // The type held by `edit` picks the apply() overload, so a new kind of edit needs an overload
    // of its own to compile.
    std::visit([&](const auto& e) { apply(w->team, e); }, edit);
    w->save_team();
    registry_changed(s);
  }
  // Comes after the block, so the board is refreshed from a team already saved and announced.
  refresh_point(workspace_id);
}

// Not a coroutine itself: it hands a copy of the core and the moved arguments to one, which keeps
// them in its own frame.
async::awaitable<void> Core::update_agent(std::string workspace_id, std::string agent_id,
                                          AgentPatch patch) const {
  return update_member(*this, std::move(workspace_id), std::move(agent_id), std::move(patch));
}

async::awaitable<void> Core::remove_agent(std::string workspace_id, std::string agent_id) const {
  return remove_member(*this, std::move(workspace_id), std::move(agent_id));
}

async::awaitable<void> Core::set_policy(std::string workspace_id, Policy policy,
                                        UiUrlChange ui_url) const {
  return replace_policy(*this, std::move(workspace_id), std::move(policy), std::move(ui_url));
}

// Returns the discovery for the caller to run; a workspace that is gone by then ends it silently.
async::awaitable<void> Core::onboard(std::string workspace_id) const {
  return discover(*this, std::move(workspace_id));
}

}  // namespace pelko
