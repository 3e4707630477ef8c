// The user's chat message: recorded first, then a stop command, the local model's answer or a
// delivery to the project manager.
#include <variant>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/dispatch.hpp"
#include "core/local_triage.hpp"

namespace pelko {
using async::awaitable;

namespace {

constexpr std::string_view kAttachedFiles =
    "[Pelko] The user attached these files (paths relative to the project root; read them with "
    "the Read tool, it handles images and PDFs):";

void post(const Core& core, const std::string& workspace_id, event::ChatMessage line) {
  auto s = core.state();
  core.push_event(s, workspace_id, std::move(line));
}

// What the local model makes of a short message: true when it answered or stopped the team,
// and the message goes no further.
awaitable<bool> handled_locally(Core core, std::string workspace_id, std::string text) {
  auto deciding = core.local_decide(workspace_id, std::move(text));
  // No verdict leaves the message to the caller, which then delivers it to the agent.
  std::optional<Triage> triage = co_await std::move(deciding);
  if (!triage) co_return false;
  if (auto* answer = std::get_if<local::Answer>(&*triage)) {
    post(core, workspace_id,
         event::ChatMessage{std::string(local::kAuthorId), std::string(local::kAuthorName),
                            answer->text, std::nullopt, {}});
    co_return true;
  }
  // Whatever verdict is not an answer counts as a stop; no agent id is given because it concerns
  // the whole team.
  auto stopping = interrupt(core, workspace_id, std::nullopt);
  co_await std::move(stopping);
  co_return true;
}

}  // namespace

// Without paths the text comes back unchanged. Otherwise the note and one "- path" line per file
// follow it, and a placeholder stands in for empty text.
std::string with_attachments(std::string_view text, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::string(text);
  std::string out = text.empty() ? std::string("(fichiers joints)") : std::string(text);
  out += "\n\n";
  out += kAttachedFiles;
  for (const auto& path : paths) out += "\n- " + path;
  return out;
}

// The checks that throw come before the recording, so a rejected message leaves no event. After
// it, a stop, a local answer and a delivery all return that same recorded event.
awaitable<Event> ask(Core core, std::string workspace_id, std::string text,
                     std::vector<std::string> attachments, std::string author_name) {
  std::string trimmed = trim(text);
  // Attachments alone are enough; only a blank text without files is refused.
  if (trimmed.empty() && attachments.empty()) fail("message vide");
  std::optional<Workspace> workspace = core.workspace(workspace_id);
  if (!workspace) fail("workspace inconnu : {}", workspace_id);
  if (!workspace->available) fail("le dossier de {} est introuvable", workspace->name);

  // Declared outside the block so that the event outlives `s`, which is gone before the first
  // co_await below.
  Event recorded;
  {
    auto s = core.state();
    recorded = core.push_event(
        s, workspace_id,
        event::ChatMessage{"user", author_name, trimmed, std::nullopt, attachments});
  }

  dispatch::Route route = dispatch::route(trimmed, workspace->team);
  if (auto* stop = std::get_if<dispatch::Stop>(&route)) {
    auto stopping = interrupt(core, workspace_id, stop->agent_id);
    co_await std::move(stopping);
    co_return recorded;
  }
  auto& forward = std::get<dispatch::Forward>(route);

  // Only the text reaches the local model, so a message with files skips it and goes straight to
  // delivery.
  if (forward.agent_id == "chef" && attachments.empty()) {
    auto asking = handled_locally(core, workspace_id, forward.text);
    if (co_await std::move(asking)) co_return recorded;
  }

  std::exception_ptr failure;
  // Only the delivery is covered here: an exception from interrupt or from the local model goes on
  // to the caller, with the message already recorded.
  try {
    auto delivering = deliver(core, *workspace, forward.agent_id,
                              with_attachments(forward.text, attachments), true);
    co_await std::move(delivering);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The message is in the chat already: the failure is shown there, not returned.
    std::string why = display(failure);
    agents::report_failure(core, workspace_id, forward.agent_id, why,
                           "Impossible de joindre l'agent : " + why);
  }
  co_return recorded;
}

}  // namespace pelko
