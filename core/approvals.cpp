#include "core/approvals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/core.hpp"

namespace pelko {

OrderedJson Approval::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["workspaceId"] = workspace_id;
  j["agentId"] = agent_id;
  j["agentName"] = agent_name;
  j["tool"] = tool;
  j["summary"] = summary;
  j["createdAt"] = created_at;
  return j;
}

namespace approvals {

std::string summary(const Json& input) {
  std::string text;
  auto member = [&](const char* key) -> const Json* {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &*it : nullptr;
  };
  if (const Json* command = member("command")) {
    text = command->get<std::string>();
  } else if (const Json* path = member("file_path")) {
    text = path->get<std::string>();
  } else {
    text = json::compact(input);
  }
  return first_chars(text, kSummaryChars);
}

std::string prompt_result(bool allowed, const std::optional<Json>& input) {
  Json result = Json::object();
  if (allowed) {
    result["behavior"] = "allow";
    result["updatedInput"] = input.value_or(Json::object());
  } else {
    result["behavior"] = "deny";
    result["message"] =
        "The user refused (or did not answer). Do not retry; find another way or report it.";
  }
  return json::compact(result);
}

}  // namespace approvals

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLog = "pelko_core::approvals";

// The end of one request: withdrawn, announced as resolved, told in the chat, the agent's
// status cleared of its detail. It runs once, from the waiting coroutine or, when that is
// cancelled or destroyed before the answer, from its unwinding: an abandoned request never
// stays listed.
class Resolution {
 public:
  Resolution(Core core, Approval approval) : core_(std::move(core)), approval_(std::move(approval)) {}
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;
  ~Resolution() {
    if (done_) return;
    // A destructor cannot throw: a failure here can only be logged.
    try {
      finish(false);
    } catch (const std::exception& e) {
      log::error(kLog, "abandoned approval {}: {}", approval_.id, display(e));
    }
  }

  void finish(bool allowed) {
    done_ = true;
    withdraw();
    const std::string& ws = approval_.workspace_id;
    core_.send_live(live::ApprovalResolved{ws, approval_.id, allowed});
    core_.system_message(
        ws, fmt::format("{} {}", allowed ? "✅ Autorisé :" : "⛔ Refusé :", approval_.summary));
    core_.set_status(ws, approval_.agent_id, AgentState::Working);
  }

 private:
  void withdraw() {
    std::optional<PendingApproval> taken;  // its sender goes after the mutex is released
    std::lock_guard lock(core_.inner().approvals_mutex);
    auto& map = core_.inner().approvals;
    if (auto it = map.find(approval_.id); it != map.end()) {
      taken.emplace(std::move(it->second));
      map.erase(it);
    }
  }

  Core core_;
  Approval approval_;
  bool done_ = false;
};

// The waiting side of one request. The wait is an Asio timer, so that the runtime owns it: the
// answer, the time-out, the caller's cancellation and the end of the runtime all reach it.
struct Wait {
  explicit Wait(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<bool> answer;
};

async::awaitable<bool> ask(Core core, std::string workspace_id, std::string agent_id,
                           std::string tool, Json input, std::chrono::steady_clock::duration wait) {
  auto executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Wait>(executor);
  waiting->timer.expires_after(wait);
  auto deliver = [executor, weak = std::weak_ptr<Wait>(waiting)](bool allow) {
    asio::post(executor, [weak, allow] {
      if (auto w = weak.lock()) {
        w->answer = allow;
        w->timer.cancel();
      }
    });
  };

  Approval approval{uuid_v4(),
                    workspace_id,
                    agent_id,
                    core.agent_name(workspace_id, agent_id),
                    std::move(tool),
                    approvals::summary(input),
                    now_ms()};
  {
    std::lock_guard lock(core.inner().approvals_mutex);
    core.inner().approvals.emplace(approval.id, PendingApproval{approval, std::move(deliver)});
  }
  Resolution resolution(core, approval);
  core.set_status(workspace_id, agent_id, AgentState::Working, "attend votre autorisation");
  core.system_message(workspace_id, fmt::format("🔐 {} demande l'autorisation : {}",
                                                approval.agent_name, approval.summary));
  core.send_live(live::ApprovalRequested{approval});

  // Ends with the answer, the time-out or the caller's cancellation; only an answer allows.
  co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool allowed = waiting->answer.value_or(false);
  resolution.finish(allowed);
  co_return allowed;
}

}  // namespace

async::awaitable<bool> Core::request_approval(std::string workspace_id, std::string agent_id,
                                              std::string tool, Json input,
                                              std::chrono::steady_clock::duration wait) const {
  // Not a coroutine itself: the task holds its own copy of the core, never `this`.
  return ask(*this, std::move(workspace_id), std::move(agent_id), std::move(tool),
             std::move(input), wait);
}

void Core::answer_approval(const std::string& id, bool allow) const {
  std::optional<PendingApproval> taken;
  {
    std::lock_guard lock(inner_->approvals_mutex);
    auto it = inner_->approvals.find(id);
    if (it == inner_->approvals.end()) fail("demande inconnue ou déjà traitée");
    taken.emplace(std::move(it->second));
    inner_->approvals.erase(it);
  }
  // The waiting side may be gone: the answer is then dropped and still succeeds.
  taken->answer(allow);
}

}  // namespace pelko
