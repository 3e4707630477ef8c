// The core: the one shared hub of the process. It owns the configuration folder, the
// state behind one mutex, the notice broadcast and the locks the agent sessions, the
// agents' tool endpoint, the approvals, the skill sync and the local model need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/accepted.hpp"
#include "core/approvals.hpp"
#include "core/base/async.hpp"
#include "core/checks.hpp"
#include "core/claude_records.hpp"
#include "core/devices.hpp"
#include "core/local.hpp"
#include "core/mcp.hpp"
#include "core/net.hpp"
#include "core/point.hpp"
#include "core/protocol.hpp"
#include "core/registry.hpp"
#include "core/security.hpp"
#include "core/skills_sync.hpp"
#include "core/team.hpp"
#include "core/workspace.hpp"

namespace pelko {

struct AgentHandle;
struct Snapshot;
struct Directory;
struct SandboxSupport;

// (workspace id, agent id): the key of a running agent session.
struct AgentKey {
  std::string workspace_id;
  std::string agent_id;
  bool operator==(const AgentKey&) const = default;
};

struct AgentKeyHash {
  std::size_t operator()(const AgentKey& k) const {
    return std::hash<std::string>{}(k.workspace_id) * 31 ^ std::hash<std::string>{}(k.agent_id);
  }
};

using AgentMap = std::unordered_map<AgentKey, std::shared_ptr<AgentHandle>, AgentKeyHash>;

inline constexpr std::size_t kEventBufferSize = 5000;
inline constexpr std::size_t kNoticeCapacity = 4096;
inline constexpr std::size_t kHistoryAtStart = 500;
// The most output that may wait to be written to one client connection or relay link: above
// the largest reply (a proxied page of 48 MiB, in base64), far below what a peer that stops
// reading would otherwise make the process hold.
inline constexpr std::size_t kOutputBound = 80 * 1024 * 1024;

struct State {
  Registry registry;
  AcceptedStore accepted;  // the project settings this PC wrote or the user accepted
  std::vector<Workspace> workspaces;
  std::map<std::string, std::vector<RateLimit>> limits;
  std::map<std::string, Identity> identities;
  std::vector<std::string> to_onboard;
  std::string pairing_token;
  DeviceRegistry devices;
  std::deque<Event> events;  // ascending ids, oldest first
  std::uint64_t next_event_id = 1;
  // The openings' notes posted in this run, with their project folders: a project opened again
  // (at start-up and by a folder given on the command line) tells each once.
  std::set<std::pair<std::filesystem::path, std::string>> notes_told;

  // The first open workspace (placeholders included) with exactly this id.
  Workspace* workspace(const std::string& id);
  const Workspace* workspace(const std::string& id) const;
};

// Exclusive access to `State` while it lives.
class StateGuard {
 public:
  StateGuard(std::mutex& m, State& s) : lock_(m), state_(&s) {}
  State* operator->() const { return state_; }
  State& operator*() const { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  State* state_;
};

// "event-counter", rewritten at every push (under the state lock). The file stays open and
// is overwritten in place: a truncate-and-rewrite per event would make the file system
// flush on every push.
class CounterFile {
 public:
  explicit CounterFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~CounterFile();
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;
  // A failed write is ignored: the next start recovers from the histories.
  void write(std::uint64_t value);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct PendingApproval {
  Approval approval;
  // Hands the user's answer to the waiting request, on the request's own executor.
  std::function<void(bool)> answer;
};

struct Inner {
  std::filesystem::path config_dir;
  std::string host_name;
  std::string fingerprint;
  std::shared_ptr<boost::asio::ssl::context> tls_config;
  std::unique_ptr<CounterFile> counter;
  async::Broadcast<Notice> notices{kNoticeCapacity};
  std::mutex state_mutex;
  State state;
  async::AsyncMutex agents_mutex;
  AgentMap agents;  // behind agents_mutex
  async::OnceCell<std::uint16_t> tool_port;
  std::mutex tool_callers_mutex;
  std::unordered_map<std::string, Caller> tool_callers;
  std::mutex approvals_mutex;
  std::unordered_map<std::string, PendingApproval> approvals;
  std::mutex board_lock;
  async::AsyncMutex sync_lock;
  Local local;
  // Given at start-up; a server asked to bind port 0 stores the port the system chose.
  std::atomic<std::uint16_t> rpc_port{0};
  // The longest one project check may run (tests shorten it).
  std::chrono::milliseconds check_limit = checks::kTimeLimit;
  // The wait before the synchronisation that a client's skill publish or rollback schedules
  // (tests shorten it).
  std::chrono::milliseconds skills_sync_delay = std::chrono::seconds(5);
  // The live sessions of paired devices, which a revocation reaches at once.
  DeviceSessions device_sessions;
  // Output waiting for one connection or relay link past this ends it (tests lower it).
  std::size_t output_bound = kOutputBound;
  // The chat has been told what confined agents cannot reach on this kernel.
  std::atomic<bool> scope_told{false};
};

class Core {
 public:
  // Builds the core from the stored files; starts no task.
  static Core create(const std::filesystem::path& config_dir, std::uint16_t rpc_port);
  // PELKO_CONFIG_DIR, else "pelko" under the XDG configuration folder (moving an old
  // "brenhold" folder there), else ".pelko-config".
  static std::filesystem::path default_config_dir();

  Inner& inner() const { return *inner_; }
  const std::filesystem::path& config_dir() const { return inner_->config_dir; }
  std::filesystem::path skills() const { return inner_->config_dir / "skills"; }

  StateGuard state() const { return StateGuard(inner_->state_mutex, inner_->state); }
  std::optional<Workspace> workspace(const std::string& id) const;
  std::string language() const;

  // Numbers, stores and broadcasts an event; the caller holds the state lock.
  Event push_event(StateGuard& state, std::optional<std::string> workspace_id,
                   EventBody body) const;
  void registry_changed(StateGuard& state) const;
  // Buffered events whose id is greater than `after`, oldest first.
  std::vector<Event> events_since(std::uint64_t after) const;
  async::BroadcastReceiver<Notice> subscribe() const;
  void send_live(Live live) const;

  void set_status(const std::string& workspace_id, const std::string& agent_id,
                  AgentState state, std::optional<std::string> detail = std::nullopt) const;
  // A chat line from the application itself (author "system", "Pelko").
  void system_message(const std::string& workspace_id, const std::string& text) const;
  // The same, for a caller that holds the state lock.
  void system_message(StateGuard& state, const std::string& workspace_id,
                      const std::string& text) const;
  // Posts what the opening of a project did not take from its files, and forgets it; then
  // the links met in its folder, as post_refusals.
  void post_notes(StateGuard& state, Workspace& workspace) const;
  // Posts one line for each link met in the project's folder and not told yet
  // (project_files::take_refusals).
  void post_refusals(const std::string& workspace_id, const std::filesystem::path& project) const;
  // The member's name, or the id itself when the workspace or member is unknown.
  std::string agent_name(const std::string& workspace_id, const std::string& agent_id) const;

  // Accounts, workspaces and preferences: each change is saved and announced under the
  // state lock; a failed write returns its error and announces nothing.
  Workspace add_workspace(const std::filesystem::path& path, const std::string& account_id) const;
  void move_workspace(const std::string& workspace_id, const std::string& account_id) const;
  // Removing a workspace also stops its agent sessions: remove_workspace_and_stop (agents.hpp).
  void rename_workspace(const std::string& workspace_id, const std::string& name) const;
  Account create_account(const std::string& name) const;
  void delete_account(const std::string& account_id) const;
  void update_account(const std::string& account_id, const std::optional<std::string>& name,
                      const ProfileChange& profile) const;
  async::awaitable<void> set_claude_profile(std::string account_id,
                                            std::optional<std::string> folder) const;
  void set_language(const std::string& code) const;
  void rename_pc(const std::string& name) const;
  void set_skills_server(std::optional<SkillsServer> server) const;
  std::optional<SkillsServer> skills_server() const;
  std::string server_name() const;
  // This PC's persistent id, created and saved on first need.
  std::string pc_id() const;

  // Pending approvals of every workspace, oldest first (takes the approvals mutex; may be
  // called with the state lock held).
  std::vector<Approval> pending_approvals() const;
  // Announces an agent's request and waits for the user's answer, at most `wait` (a time-out
  // is a refusal). Never fails. When the waiting coroutine is cancelled or destroyed first,
  // the request is withdrawn and resolved as refused at once. (core/approvals.cpp)
  async::awaitable<bool> request_approval(std::string workspace_id, std::string agent_id,
                                          std::string tool, Json input,
                                          std::chrono::steady_clock::duration wait =
                                              approvals::kWait) const;
  // Fails with "demande inconnue ou déjà traitée" when the id is not pending.
  void answer_approval(const std::string& id, bool allow) const;

  // The team (core/team.cpp). Hiring: one member from the skill catalog (or the built-in
  // table); `hire` also brings the controller of a developer skill when nobody holds it.
  Agent hire(const std::string& workspace_id, const std::string& skill,
             const std::optional<std::string>& name = std::nullopt,
             const std::optional<std::string>& model = std::nullopt) const;
  Agent hire_one(const std::string& workspace_id, const std::string& skill,
                 const std::optional<std::string>& name = std::nullopt,
                 const std::optional<std::string>& model = std::nullopt) const;
  // An idle member of the busy member's skill, or a new one within the policy's "parallel".
  Agent free_colleague(const Workspace& workspace, const Agent& busy) const;
  // The agents' view of the team and of the hiring catalog (pretty JSON, keys sorted).
  std::string team_summary(const Workspace& workspace) const;
  // Changes the team under the state lock, saves and announces it, then refreshes the board.
  // A failed write is returned; the change stays in memory.
  void edit_team(const std::string& workspace_id, const TeamEdit& edit) const;
  // A patch carrying "model" also stops the member's session unless it is on a ticket.
  async::awaitable<void> update_agent(std::string workspace_id, std::string agent_id,
                                      AgentPatch patch) const;
  // Stops the member's session, then removes it; "chef" cannot be removed.
  async::awaitable<void> remove_agent(std::string workspace_id, std::string agent_id) const;
  // Replaces the policy (and the uiUrl, when one is given), remembered as accepted by the
  // user, then stops every session whose member is not working.
  async::awaitable<void> set_policy(std::string workspace_id, Policy policy,
                                    UiUrlChange ui_url = std::nullopt) const;
  // The discovery brief to a newly added project's manager; failures become a chat line.
  async::awaitable<void> onboard(std::string workspace_id) const;

  // The status board. `save_point` rebuilds the board from the project memory (with the
  // new summary, capped, or else the stored one), stores it, pushes "point.updated" and
  // returns it, all under the board lock; a failed store is only logged. None, and no
  // effect, for a workspace that is not open. Never called with the state lock held.
  std::optional<Point> save_point(const std::string& workspace_id,
                                  std::optional<Summary> summary = std::nullopt) const;
  // Rebuilds keeping the stored summary.
  std::optional<Point> refresh_point(const std::string& workspace_id) const;
  // Rebuilds with a summary set now.
  std::optional<Point> set_point_summary(const std::string& workspace_id,
                                         const std::string& text) const;
  // The stored board as it is; rebuilt (and pushed) only when none can be read.
  std::optional<Point> point(const std::string& workspace_id) const;

  // Pairing: with the current one-time pairing token, a new device is added (and the token
  // replaced, and "device.paired" pushed); nullopt when the token does not match. A failed
  // save of the device list throws and keeps the token.
  std::optional<NewDevice> pair(const std::string& token, const std::string& device_name) const;
  // A copy of the device whose id and token match, or nullopt. Changes nothing.
  std::optional<Device> login(const std::string& device_id, const std::string& device_token) const;
  // Removes the device and saves the list, also when no device had that id; true when one
  // was removed.
  bool revoke_device(const std::string& device_id) const;
  // Whether a device with this id is paired (still listed).
  bool device_listed(const std::string& device_id) const;

  // The pairing link; `hosts` is listed by the caller.
  std::string pairing_uri_locked(const State& state, const std::vector<net::Host>& hosts) const;
  std::string pairing_uri() const;
  // The pairing link as a QR code (level M, quiet zone of 4, at least 280 px a side), as SVG
  // text; fails with the encoder's error when the link does not fit. (core/pairing_qr.cpp)
  std::string pairing_qr_svg() const;
  // One consistent picture of the state; the bubblewrap probe and the interface listing run
  // before the state lock is taken.
  Snapshot snapshot() const;
  Directory directory() const;
  Directory directory_locked(const State& state, SandboxSupport sandbox) const;

  // The agents' tool endpoint: "http://127.0.0.1:{port}/mcp", bound on the loopback
  // interface at the first call of the process.
  async::awaitable<std::string> mcp_url() const;
  // A new bearer token for (workspace, agent), valid until the application exits.
  std::string mcp_token(const std::string& workspace_id, const std::string& agent_id) const;
  std::optional<Caller> tool_caller(const std::string& token) const;
  // The skills of the caller's team member; none when the workspace or the member is gone.
  std::vector<std::string> skills_of(const Caller& caller) const;
  // Runs one agent tool (core/tools.cpp): the result text for the agent, or the error it
  // sees ("workspace gone", "unknown tool {}", "missing argument `{}`", the tool's own).
  async::awaitable<std::string> call_tool(Caller caller, std::string name, Json args) const;

  // The ticket workflow (core/workflow.hpp). The project manager's ticket tools, each failing
  // with the error the agent sees (core/tickets.cpp). `plan` puts a ticket in the backlog;
  // `delegate` creates one and starts it; `start` gives a backlog ticket to its assignee (or
  // to `assignee`), a busy one being backed by a colleague, and sends it to that member's
  // session; `ui` is the interface-page mode. `integrate`, `rework` and `cancel` decide on a
  // ticket that came back, and give the tool's result text.
  Task plan(const std::string& workspace_id, const std::string& title, const std::string& brief,
            const std::optional<std::string>& assignee,
            std::optional<std::uint32_t> estimate) const;
  async::awaitable<Task> delegate(std::string workspace_id, std::string assignee, std::string title,
                                  std::string brief, std::optional<std::uint32_t> estimate,
                                  bool ui) const;
  async::awaitable<Task> start(std::string workspace_id, std::string task_id,
                               std::optional<std::string> assignee, bool ui) const;
  std::string integrate(const std::string& workspace_id, const std::string& task_id) const;
  async::awaitable<std::string> rework(std::string workspace_id, std::string task_id,
                                       std::string feedback) const;
  async::awaitable<std::string> cancel(std::string workspace_id, std::string task_id) const;

  // The ticket step after a turn of an agent whose session holds a ticket, with the turn's
  // error as stop reason: the expert's report, checks and review, or the controller's
  // verdict, then the commit, one automatic rework or the hand-over to the project manager.
  // `interrupted`: the user stopped the turn (a stopped review gives no verdict). Its
  // failures become chat lines (core/workflow.cpp).
  async::awaitable<void> finish_task(std::string workspace_id, std::string agent_id,
                                     std::string task_id, std::optional<std::string> error,
                                     bool interrupted) const;
  // The step of a ticket left open by an agent whose process ended; the pump runs it while
  // the session is still registered.
  async::awaitable<void> fail_if_open(std::string workspace_id, std::string agent_id,
                                      std::string task_id) const;
  // The policy's check commands in the project folder, inside the workspace's sandbox; none
  // when there is no command.
  async::awaitable<std::optional<checks::Report>> run_checks(Workspace workspace) const;
  // Gives the ticket to its controller's read-only session; fails with "{} is busy" when the
  // controller holds a ticket, or the error of the ticket change, the start or the send.
  async::awaitable<void> start_review(Workspace workspace, Task task, Agent controller) const;
  // A notice to the project manager that needs no decision; a failure becomes a chat line.
  async::awaitable<void> tell_chef(Workspace workspace, Task task, std::string note) const;

  // Release and hand-over (core/handover.cpp). `release` detaches the ticket from the
  // agent's session and keeps the session (idle) or, past the context limit of `model`,
  // stops it. `hand_to_chef` asks the project manager to decide on the ticket (`note`: why
  // it failed); a failed delivery becomes a chat line. `send_back` returns the ticket to its
  // expert for rework. `commit_ticket` commits the ticket's files and says what happened.
  // `tasks_changed` reloads the cached tickets, announces the ticket and rebuilds the board.
  async::awaitable<void> release(Workspace workspace, std::string agent_id,
                                 std::shared_ptr<AgentHandle> session, std::string model) const;
  async::awaitable<void> hand_to_chef(std::optional<std::string> note, Workspace workspace,
                                      Task task) const;
  async::awaitable<void> send_back(Workspace workspace, std::string task_id,
                                   std::string feedback) const;
  std::string commit_ticket(const Workspace& workspace, const Task& task) const;
  void tasks_changed(const std::string& workspace_id, const std::string& task_id) const;

  // ---- The local model ("system one") ----
  // The blocking pool: model loads, model jobs and downloads, off the runtime's threads. It
  // lives as long as the process, so that no job ever waits for its own pool to wind down.
  boost::asio::thread_pool& blocking_pool() const;
  // One job on the loaded model, after the jobs before it: nothing when no model is loaded,
  // the job fails or it outlives the time-out (it then runs on, its result dropped).
  template <class T>
  async::awaitable<std::optional<T>> local_run(std::function<T(const LocalModel&)> job) const;
  async::awaitable<std::optional<std::vector<float>>> local_score(
      std::string system, std::string user, std::vector<std::string> labels) const;
  async::awaitable<std::optional<std::string>> local_complete(std::string system,
                                                              std::string user,
                                                              std::size_t max_tokens) const;
  // What system one makes of a short chat message to the project manager (no triage lets it
  // through); a decision that was scored is logged first.
  async::awaitable<std::optional<Triage>> local_decide(std::string workspace_id,
                                                       std::string text) const;
  // The table's row the preference names, if any.
  std::optional<ModelSpec> chosen_model() const;
  std::filesystem::path model_path(const ModelSpec& row) const;
  LocalStatus local_status() const;
  // Stores the status; a change is announced with "registry.changed".
  void set_local_status(const LocalStatus& status) const;
  // "off" or a model id of the table: stored, then the model is unloaded and, for a model,
  // brought up again in a task of its own. Fails with "modèle inconnu : {}" or the save's
  // error.
  async::awaitable<void> set_local_model(std::string name) const;
  // Appends to "system-one.jsonl"; a failure is dropped.
  void log_decision(const LogLine& line) const;

  // The long-lived tasks the RPC server starts, in this order, once its port is bound.
  // The page watcher: at once, then `every` after each pass, starts the onboarding of newly
  // added projects and publishes each available workspace's edited page. (core/ui_watch.cpp)
  async::awaitable<void> watch_ui(std::chrono::milliseconds every = std::chrono::seconds(2)) const;
  // Records a newly published page version, sends "ui.updated" and tells the chat.
  void ui_published(const std::string& workspace_id, std::uint32_t version) const;
  // What a workspace page may show of its project (sorted keys); none for an unknown id.
  std::optional<Json> ui_state(const std::string& workspace_id) const;
  // The skill sync watcher: a synchronisation `first` after it starts, then `every` after
  // the end of each one; it never ends.
  async::awaitable<void> watch_skills(std::chrono::milliseconds first = std::chrono::seconds(5),
                                      std::chrono::milliseconds every = std::chrono::seconds(600)) const;
  // The relay link loop: runs for the life of the process. (core/relay.cpp)
  async::awaitable<void> serve_relay() const;
  // One relay session on the WebSocket address `url`: returns when the relay closed the link
  // or the stream ended; throws on every other ending. (core/relay.cpp)
  async::awaitable<void> relay_session(std::string url) const;
  // The relay address of this PC's own link, or none when no usable server is set.
  // (core/client.cpp)
  std::optional<std::string> relay_url() const;
  // Brings up the local model chosen in the preferences: fetched when its file is missing or
  // of another size, then loaded. Its outcome is the local status.
  async::awaitable<void> start_local() const;
  // Schedules a synchronisation with the skills server `delay` later, in a task of its own,
  // and returns at once. Every call makes its own run.
  async::awaitable<void> sync_skills_soon(std::chrono::milliseconds delay = std::chrono::seconds(5)) const;
  // One synchronisation with the skills server, after any running one; none when no server
  // is set (then at once). Any error ends it.
  async::awaitable<std::optional<SyncReport>> sync_skills() const;
  // sync_skills with its outcome logged (INFO the summary, WARN the error); never throws.
  async::awaitable<void> sync_skills_logged() const;

  // The agent CLI's logged-in account, per registry account.
  async::awaitable<void> refresh_identity(std::string account_id) const;
  async::awaitable<void> refresh_identities() const;

 private:
  explicit Core(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // The state half of removing a workspace. It leaves the sessions running, so only the
  // entry that stops them may call it.
  void remove_workspace(const std::string& workspace_id) const;
  friend async::awaitable<void> remove_workspace_and_stop(Core core, std::string workspace_id);

  std::shared_ptr<Inner> inner_;
};

// The event counter file's value: decimal with an optional '+', white space around; 0 for
// anything else.
std::uint64_t parse_counter(std::string_view text);

}  // namespace pelko
