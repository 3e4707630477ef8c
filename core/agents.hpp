// Running agent sessions: the registry of live CLI sessions (one per workspace and member),
// message delivery, the session pump that turns a CLI's output into chat, statuses, usage and
// ticket steps, interrupts and discussion resets, and the user's chat message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents_files.hpp"
#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/claude.hpp"
#include "core/claude_process.hpp"
#include "core/core.hpp"
#include "core/guard_protected.hpp"
#include "core/protocol.hpp"
#include "core/workspace.hpp"

namespace pelko {

// What the CLI does with a session's messages, so that a task can wait until the session is
// idle: no turn running, and every message written taken into a turn. Counting turns would
// not do: a message that comes during a tool call is taken into the running turn, one turn
// for two messages. The CLI says itself when it takes a message (it replays it), except for
// the commands it answers itself, whose result alone tells. The process exit releases every
// waiter, present or future.
class IdleSignal {
 public:
  IdleSignal();
  // Turns ended so far.
  std::uint64_t ends() const;
  // A message is being written; `unwritten` when the write failed (the CLI never got it).
  void written();
  void unwritten();
  // The CLI took a message into a turn, which runs from then on.
  void taken();
  // A result: the running turn ended, or, with none running, a message was answered at once.
  void turn_ended();
  void exited();
  // Each returns once its condition holds or the process has exited. They honour
  // cancellation (a time-out).
  async::awaitable<void> wait_idle() const;
  async::awaitable<void> wait_exit() const;

 private:
  struct State;
  static async::awaitable<void> wait_until(std::shared_ptr<State> s, bool (*ready)(const State&));
  std::shared_ptr<State> state_;
};

// One live agent session, shared by the registry, its pump and whoever talks to the agent.
// The handle owns the CLI process and the files it was started with: the process ends when
// the last holder lets it go, the files with the process or the handle, whichever is first.
struct AgentHandle {
  AgentHandle(std::filesystem::path workdir, claude::ClaudeSession session,
              std::optional<std::string> task, bool ui, bool read_only, bool resumed,
              agents::SessionFiles files = {});
  AgentHandle(const AgentHandle&) = delete;
  AgentHandle& operator=(const AgentHandle&) = delete;

  const std::filesystem::path workdir;
  // Interface-page mode, read-only mode, started with a saved CLI session id: fixed for the
  // handle's life (a mode change always means a new process).
  const bool ui;
  const bool read_only;
  const bool resumed;

  std::atomic<std::uint64_t> context_tokens{0};
  std::atomic<bool> interrupted{false};   // the current turn was stopped on purpose
  std::atomic<bool> user_turn{false};     // the last message came from the user
  std::atomic<bool> muted{false};         // a discussion reset: nothing reaches the chat
  std::atomic<bool> started{false};       // the CLI reported its start
  std::atomic<bool> heavy_warned{false};  // the heavy-context warning was given
  // Messages taken, turns and the process exit (the reset waits on it).
  IdleSignal idle;

  // Writes one user message. A closed pipe fails.
  async::awaitable<void> send_message(std::string text);
  // One control line (an interrupt); it starts no turn.
  async::awaitable<void> write_line(Json line);
  // Kills the process and waits for its end; errors are ignored.
  async::awaitable<void> kill();
  // The process has ended: its prompt and tool configuration files go.
  void remove_files();

  // The ticket the session works on, and the files its tool calls wrote meanwhile. A new
  // ticket starts with no edited file and no last text.
  void begin_task(std::string task_id);
  std::optional<std::string> task() const;
  // Clears the ticket and returns the edited files, ascending.
  std::vector<std::string> end_task();
  void add_edited_file(std::string path);

  // The last message written by `send_to`, re-sent when a resumed session dies unstarted.
  std::optional<std::string> pending() const;
  void set_pending(std::string text);

  // The agent's last complete assistant message (read by the ticket step after a turn).
  std::string last_text() const;
  void set_last_text(std::string text);

 private:
  claude::ClaudeSession session_;
  agents::SessionFiles files_;  // behind mutex_

  mutable std::mutex mutex_;  // the fields below; held for one copy or replacement only
  std::optional<std::string> task_;
  std::set<std::string> edited_files_;
  std::optional<std::string> pending_;
  std::string last_text_;
};

// The session a caller wants.
struct SessionSpec {
  std::filesystem::path workdir;    // every caller passes the workspace folder
  std::optional<std::string> task;  // placed in a new handle (ignored on reuse)
  bool resume = false;              // resume the CLI session saved for the member
  bool ui = false;                  // interface-page mode
  bool read_only = false;           // may write nowhere
};

// What the removal of a handle from the registry found.
enum class Registration {
  Removed,   // the key held this very handle: it is gone now
  Absent,    // no session was registered for the key (someone stopped it before)
  Replaced,  // a newer session of the member is registered; it was left alone
};

// How long the pump waits for more streamed text before it publishes what it holds.
inline constexpr std::chrono::milliseconds kDeltaWindow{40};
// The project manager's context above which the pump suggests a new discussion, once.
inline constexpr std::uint64_t kHeavyContextTokens = 150'000;
inline constexpr std::size_t kToolDetailChars = 120;
inline constexpr std::string_view kToolPrefix = "mcp__pelko__";
// The longest the discussion reset waits for the project manager's report.
inline constexpr std::chrono::seconds kReportWait{120};

// The short description of one tool call shown in the status and the tool events.
std::string tool_detail(const std::filesystem::path& workdir, std::string_view name,
                        const Json& input);
// The file a tool call writes, relative to `workdir` when inside it.
std::optional<std::string> edited_file(const std::filesystem::path& workdir, std::string_view name,
                                       const Json& input);

// The text sent to the project manager: the message, then the list of attached files.
std::string with_attachments(std::string_view text, const std::vector<std::string>& paths);

// ---------------------------------------------------------------------------------------------
// The core's agent operations. Free functions over a `Core` handle, so that this module adds
// nothing to core.hpp. Coroutines take the core (a cheap shared handle) and their arguments by
// value: a detached task outlives its caller's expression.

// The running session of the member when its mode matches `spec`, else a new one (a session
// of another mode is killed first). Fails with "agent inconnu : {}", the policy file's, the
// tool endpoint's, the sandbox's or the spawn's error; nothing is registered then.
async::awaitable<std::shared_ptr<AgentHandle>> start_session(Core core, Workspace workspace,
                                                             std::string agent_id,
                                                             SessionSpec spec);
// The one way sessions are started (the pump, the delivery, the reset and the ticket
// workflow all come through here).
async::awaitable<std::shared_ptr<AgentHandle>> agent_session(Core core, Workspace workspace,
                                                             std::string agent_id,
                                                             SessionSpec spec);
// The registered session, or null. Starts nothing.
async::awaitable<std::shared_ptr<AgentHandle>> running_handle(Core core, std::string workspace_id,
                                                              std::string agent_id);
// Removes the member's session and kills its process; nothing when none runs.
async::awaitable<void> stop_session(Core core, std::string workspace_id, std::string agent_id);
// The account's agent-CLI profile folder, when the account sets one.
std::optional<std::filesystem::path> claude_config_dir_of(const Core& core,
                                                          const Workspace& workspace);
// Pelko's places that the workspace's sandboxes hide: the state folder and the folders of the
// other registered projects, as the registry holds them now.
PelkoPlaces pelko_places(const Core& core, const Workspace& workspace);

// Starts or reuses the member's session (resuming for "chef" only) and sends it `text`.
// Throws the start's or the write's error; the caller reports it.
async::awaitable<void> deliver(Core core, Workspace workspace, std::string agent_id,
                               std::string text, bool from_user);
// Sends `text` on a session in hand; sets the member working. A dead process fails, the text
// stays pending and the status is left as it was.
async::awaitable<void> send_to(Core core, Workspace workspace, std::string agent_id,
                               std::shared_ptr<AgentHandle> handle, std::string text,
                               bool from_user);
// A fresh session (no resume) for a message a dead resumed session could not take; `task`
// carries the dead session's ticket over to the new one.
async::awaitable<void> respawn_and_send(Core core, Workspace workspace, std::string agent_id,
                                        std::string text, bool from_user,
                                        std::optional<std::string> task = std::nullopt);

// Stops the current turn of the named member, or of every working member, when it is working
// and has a running session; the sessions stay open. Never fails.
async::awaitable<void> interrupt(Core core, std::string workspace_id,
                                 std::optional<std::string> agent_id);
// Starts a new discussion with the member ("chef" when none is given): checks the workspace
// ("workspace inconnu") and the member ("agent inconnu : {}"), then runs the reset as its own
// task and returns at once.
async::awaitable<void> reset_chat(Core core, std::string workspace_id,
                                  std::optional<std::string> agent_id);
// Forgets the handle, then kills its process and waits for its end.
async::awaitable<void> close_session(Core core, std::string workspace_id, std::string agent_id,
                                     std::shared_ptr<AgentHandle> handle);
// Removes the member's entry only when it holds this very handle. `while_locked`, when given,
// runs with the outcome before the registry lock is released: a session started meanwhile
// cannot slip in between.
async::awaitable<Registration> forget_handle(
    Core core, std::string workspace_id, std::string agent_id, std::shared_ptr<AgentHandle> handle,
    std::function<void(Registration)> while_locked = nullptr);

// The session's pump: reads the CLI's output items until the process exit. Started by
// `start_session` only (tests give it a channel of their own and, to observe the delta
// batching without timing, another window).
async::awaitable<void> pump(Core core, std::string workspace_id, Agent agent,
                            std::shared_ptr<AgentHandle> handle,
                            async::Channel<claude::Output> output,
                            std::chrono::milliseconds delta_window = kDeltaWindow);

// The user's chat message: records it and returns its event, then interrupts on a stop
// command, lets the local model answer, or delivers it to the project manager (a failed
// delivery is reported in the chat, not to the caller). Fails with "message vide",
// "workspace inconnu : {}" or "le dossier de {} est introuvable".
async::awaitable<Event> ask(Core core, std::string workspace_id, std::string text,
                            std::vector<std::string> attachments, std::string author_name);

// Removes the workspace: its registry entry and open record, then every session it still
// runs. The one way to remove a workspace.
async::awaitable<void> remove_workspace_and_stop(Core core, std::string workspace_id);

namespace agents {
// Runs `task` on its own strand without waiting for it; a failure is logged with `what`.
void detach(const boost::asio::any_io_executor& executor, async::awaitable<void> task,
            std::string what);
// A member that failed: `line` goes to the chat first, then the error status with `reason`,
// so that whoever acts on the status finds the explanation already there.
void report_failure(const Core& core, const std::string& workspace_id,
                    const std::string& agent_id, const std::string& reason,
                    const std::string& line);
}  // namespace agents

}  // namespace pelko
