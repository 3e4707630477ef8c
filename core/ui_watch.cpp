// The page watcher: every pass starts the onboarding of newly added projects and publishes the
// edited page of every available workspace, telling clients of each new version and the user,
// once per distinct text, of a refused page, and once per link of a link in its files.
#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/core.hpp"
#include "core/ui.hpp"

namespace pelko {
namespace {

// Workspace id → the refusal last told for it. It lives as long as the watcher.
using Refusals = std::unordered_map<std::string, std::string>;

// The projects added with a new team since the last pass: one onboarding task each, not
// awaited. The list is emptied, so an onboarding that fails is not retried.
void start_onboardings(const Core& core, const boost::asio::any_io_executor& executor) {
  std::vector<std::string> ids;
  {
    auto s = core.state();
    ids = std::exchange(s->to_onboard, {});
  }
  for (const std::string& id : ids)
    agents::detach(executor, core.onboard(id), fmt::format("onboarding of {}", id));
}

// Id and folder of each open workspace whose folder could be opened, in the state's order:
// a placeholder's folder is never read.
std::vector<std::pair<std::string, std::filesystem::path>> available_workspaces(const Core& core) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  auto s = core.state();
  for (const Workspace& w : s->workspaces)
    if (w.available) out.emplace_back(w.id, w.path);
  return out;
}

void publish_page(const Core& core, const std::string& id, const std::filesystem::path& folder,
                  Refusals& refusals) {
  std::optional<UiVersion> published;
  try {
    published = UiStore(folder).publish_if_changed();
  } catch (const std::exception& e) {
    std::string text = display(e);
    auto told = refusals.find(id);
    if (told != refusals.end() && told->second == text) return;
    core.system_message(
        id, fmt::format("Interface refusée : {}. La version précédente reste affichée.", text));
    refusals[id] = std::move(text);
    return;
  }
  if (!published) return;
  // A success re-arms the refusal message.
  refusals.erase(id);
  core.ui_published(id, published->version);
}

async::awaitable<void> watch(Core core, std::chrono::milliseconds every) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(executor);
  Refusals refusals;
  for (;;) {
    start_onboardings(core, executor);
    for (const auto& [id, folder] : available_workspaces(core)) {
      publish_page(core, id, folder, refusals);
      // Links met since the last pass by any read of the project's files (the window's too).
      core.post_refusals(id, folder);
    }
    pause.expires_after(every);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

// Not a coroutine itself: the watcher holds its own copy of the core, never `this`.
async::awaitable<void> Core::watch_ui(std::chrono::milliseconds every) const {
  return watch(*this, every);
}

void Core::ui_published(const std::string& workspace_id, std::uint32_t version) const {
  {
    auto s = state();
    if (Workspace* w = s->workspace(workspace_id)) w->ui_version = version;
  }
  // Transient: clients that missed it read the version from the directory.
  send_live(live::UiUpdated{workspace_id, version});
  system_message(workspace_id,
                 fmt::format("🎨 Nouvelle interface publiée (version {}).", version));
}

}  // namespace pelko
