// The commands with which the window administers this PC: its state, project folders,
// accounts, paired devices and the files the user picks for upload.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/agents.hpp"
#include "core/base/base64.hpp"
#include "core/base/error.hpp"
#include "core/snapshot.hpp"
#include "desktop/command_bodies.hpp"

namespace pelko::commands {

namespace {

// Gives a reference into the argument, without a copy, so the arguments must outlive its use. It
// throws on a value that is not a string; decode_args has already checked the types the bodies
// rely on.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

// The whole file, or the path as given, " : " and the system's message.
std::string read_whole(const std::string& path) {
  std::error_code ec;
  // Directories are turned away first, since opening one as a stream can succeed on some systems
  // and fail only on reading. The error-code overload does not throw, so a missing path falls
  // through to the open below and is reported there.
  if (std::filesystem::is_directory(path, ec)) fail("{} : {}", path, std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("{} : {}", path, std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("{} : {}", path, std::strerror(errno));
  return bytes;
}

}  // namespace

OrderedJson get_state(AppState& state, const Args&) { return state.core.snapshot().to_json(); }

OrderedJson get_qr(AppState& state, const Args&) { return state.core.pairing_qr_svg(); }

OrderedJson add_workspace(AppState& state, const Args& args) {
  return state.core.add_workspace(text(args[0]), text(args[1])).id;
}

// Entries follow the order of the paths, and an empty list gives an empty array. One unreadable
// file throws and rejects the whole command, with no partial result. For "/a/b.txt" the name sent
// is "b.txt".
OrderedJson read_files(AppState&, const Args& args) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : args[0]) {
    const std::string& path = text(item);
    // Base64 lets arbitrary bytes travel inside a JSON string.
    std::string data = base64::encode(read_whole(path));
    out.push_back(OrderedJson{{"name", std::filesystem::path(path).filename().string()},
                              {"data", std::move(data)}});
  }
  return out;
}

OrderedJson move_workspace(AppState& state, const Args& args) {
  state.core.move_workspace(text(args[0]), text(args[1]));
  return nullptr;
}

OrderedJson rename_account(AppState& state, const Args& args) {
  state.core.update_account(text(args[0]), text(args[1]), std::nullopt);
  return nullptr;
}

OrderedJson delete_account(AppState& state, const Args& args) {
  state.core.delete_account(text(args[0]));
  return nullptr;
}

OrderedJson revoke_device(AppState& state, const Args& args) {
  return state.core.revoke_device(text(args[0]));
}

// The arguments are taken by value so that the coroutine owns them: the text references passed on
// stay valid while it is suspended.
async::awaitable<OrderedJson> remove_workspace(AppState& state, AppHandle, Args args) {
  co_await remove_workspace_and_stop(state.core, text(args[0]));
  co_return nullptr;
}

async::awaitable<OrderedJson> create_account_with_identity(AppState& state, AppHandle,
                                                           Args args) {
  Account account = state.core.create_account(text(args[0]));
  // Needs the id that the creation yields, so it comes second. The reply waits for it but is built
  // from the account value returned by the creation.
  co_await state.core.refresh_identity(account.id);
  co_return to_json(account);
}

async::awaitable<OrderedJson> set_claude_profile(AppState& state, AppHandle, Args args) {
  std::optional<std::string> dir;
  // A missing or null directory arrives as null and leaves dir unset, whereas an empty string is
  // passed on as a set value.
  if (args[1].is_string()) dir = text(args[1]);
  co_await state.core.set_claude_profile(text(args[0]), std::move(dir));
  co_return nullptr;
}

}  // namespace pelko::commands
