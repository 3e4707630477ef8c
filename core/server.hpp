// The RPC server: the TLS WebSocket door on the RPC port, the request gate that every
// client's texts pass through (direct connections, relayed channels, the window's own link),
// the client sessions and the forwarders that queue the core's notices for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/core.hpp"
#include "core/devices.hpp"
#include "core/protocol.hpp"
#include "core/websocket.hpp"

namespace pelko::server {

// The sending end of a client's outgoing queue of frame texts (unbounded, first in first out,
// any number of senders). Sending never waits; it fails once the queue is closed.
using Outbox = async::ChannelSender<std::string>;

inline constexpr int kProtocolVersion = 1;

// The server's state for one client.
struct Session {
  // The identity the session acts as: none until "auth.pair" or "auth.login" succeeds on a
  // direct connection, present from the start on a trusted session.
  std::optional<Device> device;
  // The notice forwarder, started by the first "session.hello".
  std::optional<async::TaskHandle> forwarder;
  // The device came from pairing or login, so it must still be listed for each request
  // (a revocation reaches the sessions that are open). A trusted session's is never listed.
  bool paired = false;

  // A session that needs no login: device id "client-" and the name lower-cased, the name,
  // an empty token hash, paired now. "Desktop" for the window, "via serveur" for a relayed
  // client.
  static Session trusted(std::string_view name);
  // Stops the forwarder (at its next wait: a text already queued still leaves) and lets the
  // device go.
  void close();
};

// Starts the task that turns every notice of `receiver` into an "event" or "live"
// notification on `out`, on a strand of its own over `executor`'s runtime. Notices lost by
// falling behind are skipped; it ends when the broadcast closes or the queue does.
async::TaskHandle spawn_forwarder(const boost::asio::any_io_executor& executor,
                                  async::BroadcastReceiver<Notice> receiver, Outbox out);

// One request text of a client: the reply text, or none when no reply is due (a request
// without id). Never fails: every fault becomes an error reply.
async::awaitable<std::optional<std::string>> handle_text(Core core, Session& session, Outbox out,
                                                         std::string text);
// The request gate: "ping", "auth.pair" and "auth.login" for anyone, the method table for a
// session with a device. Throws proto::RpcError (or any error, which is -32603).
async::awaitable<Json> dispatch(Core core, Session& session, Outbox out, std::string method,
                                Json params);
// The method table of identified sessions; `device` is a copy of the session's, taken by
// the gate. Throws proto::RpcError (or any error, which is -32603).
async::awaitable<Json> authenticated(Core core, Session& session, Device device,
                                     std::string method, Json params, Outbox out);

struct ServeOptions {
  std::string address = "0.0.0.0";
  // The wait between two attempts to bind the port.
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(2);
  // Called once the port is bound (with it), before the watchers start.
  std::function<void(std::uint16_t)> on_bound;
};

// Binds the core's RPC port (retrying until it can; port 0 lets the system choose and
// becomes the core's port), starts the core's watchers, then serves every connection in
// tasks of its own. Never returns.
async::awaitable<void> serve(Core core, ServeOptions options = {});
// One connection from its TLS handshake to its end; throws the error that ended it.
async::awaitable<void> handle_connection(Core core, ws::Incoming incoming);

}  // namespace pelko::server
