// The application's window commands and the shell state they share.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/core.hpp"
#include "core/server.hpp"
#include "desktop/gate.hpp"
#include "desktop/remote.hpp"
#include "desktop/restart.hpp"
#include "desktop/update/feed.hpp"

namespace pelko {

// The window's own trusted session on this PC and the sending end of its notice channel.
struct LocalSession {
  server::Session session;
  server::Outbox notice_tx;
};

// The release found by the latest check, until "install_update" takes it. The lock is held
// only to store or take.
class PendingUpdate {
 public:
  void store(update::FoundUpdate found);
  std::optional<update::FoundUpdate> take();

 private:
  std::mutex mutex_;
  std::optional<update::FoundUpdate> value_;
};

struct UpdaterConfig {
  update::Semver current{};  // the running version
  std::string pubkey{};      // base64 of the release key's public key file
  // Once a release is installed: the new image in place of this process, which it ends.
  std::function<void(const std::filesystem::path& image)> restart =
      [](const std::filesystem::path& image) { pelko::restart(image, {}); };
};

// What every window command is handed; one for the life of the process.
struct AppState {
  Core core;
  // The window's session, made by the first local "rpc" and kept; the lock is held across
  // a whole local method, so local requests run one at a time, first come first served.
  async::AsyncMutexOver<std::optional<LocalSession>> local_session;
  // The other PCs' clients; remote requests never take `local_session`, local ones never this.
  async::AsyncMutexOver<RemoteClients> remotes;
  PendingUpdate pending_update;
  UpdaterConfig updater;

  explicit AppState(Core c) : core(std::move(c)) {}
};

// What the commands reach of the application: the runtime their tasks run on and the
// window events. `emit` may be called from any thread; calls reach the page in their order.
struct AppHandle {
  boost::asio::any_io_executor executor;
  std::function<void(const std::string& event, const Json& payload)> emit;
  // The state the application's tasks share (the update check keeps its find there).
  AppState* state = nullptr;
};

// A command error text: the message and its causes, joined with ": ".
std::string err(const std::exception& e);

enum class ArgType { String, StringArray, Any, OptionalString };
enum class Runs { InPlace, Task };

struct ArgSpec {
  const char* key;
  ArgType type;
};

// The arguments once decoded, in the table's order.
using Args = std::vector<Json>;
using InPlaceBody = std::function<OrderedJson(AppState&, const Args&)>;
using TaskBody = std::function<async::awaitable<OrderedJson>(AppState&, AppHandle, Args)>;

// One row: the name, the keys and their types in order, and the body, which says where it
// runs (a task body runs as a task).
struct CommandSpec {
  const char* name;
  std::vector<ArgSpec> args;
  InPlaceBody in_place;
  TaskBody task;

  Runs runs() const { return task ? Runs::Task : Runs::InPlace; }
};

// The 17 window commands.
const std::vector<CommandSpec>& command_specs();

// Decodes the arguments in order; the first missing or ill-typed one throws a text naming
// the command and the key.
Args decode_args(const CommandSpec& spec, const Json& args);

// One invocation of a known command: in place, answered before it returns, or as a
// detached task on the runtime that answers when it ends. Failures reject with their text.
void run_command(const CommandSpec& spec, AppState& state, const AppHandle& app,
                 const Json& args, const Responder& reply);

// Fills the window shell's table with the 17 commands; other names stay "not found".
void register_commands(CommandTable& table, AppState& state, AppHandle app);

}  // namespace pelko
