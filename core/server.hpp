// The RPC server: the TLS WebSocket door on the RPC port, the request gate that every
// client's texts pass through (direct connections, relayed channels, the window's own link),
// the client sessions and the forwarders that queue the core's notices for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/core.hpp"
#include "core/devices.hpp"
#include "core/protocol.hpp"
#include "core/websocket.hpp"

namespace pelko::server {

class Outgoing;

// The sending end of a client's outgoing queue of frame texts (first in first out, any number
// of senders; copies are counted, and the queue closes when the last one goes). Sending never
// waits; it fails once the queue is closed, or when the text would take a bounded queue past
// its bound (the queue then closes, see Outgoing).
class Outbox {
 public:
  // A sender of an unbounded queue (a relayed channel's, the window's in-process link).
  Outbox(async::ChannelSender<std::string> sender) : sender_(std::move(sender)) {}

  bool send(std::string text) const;

  struct Meter;

 private:
  friend class Outgoing;
  Outbox(async::ChannelSender<std::string> sender, std::shared_ptr<Meter> meter)
      : sender_(std::move(sender)), meter_(std::move(meter)) {}

  async::ChannelSender<std::string> sender_;
  std::shared_ptr<Meter> meter_;
};

// The outgoing queue of one connection or relay link, bounded by the bytes that wait in it,
// so that a peer that stops reading cannot make the process grow without end. A text that
// would take the waiting bytes past `bound` is refused: the queue closes, and `on_full` runs
// once (it ends the connection). A text taken by the writer no longer counts.
class Outgoing {
 public:
  Outgoing(std::size_t bound, std::function<void()> on_full);

  Outbox sender() const;
  // The next text, or none once the queue is closed and drained.
  async::awaitable<std::optional<std::string>> recv() const;
  void close() const;
  // The bound was passed: why the connection ended.
  bool full() const;
  // The error of a connection ended that way.
  Error overflow() const;

 private:
  async::Channel<std::string> queue_;
  std::shared_ptr<Outbox::Meter> meter_;
};

inline constexpr int kProtocolVersion = 1;

// The server's state for one client.
struct Session {
  // The identity the session acts as: none until "auth.pair" or "auth.login" succeeds on a
  // direct connection, present from the start on a trusted session.
  std::optional<Device> device;
  // The notice forwarder, started by the first "session.hello".
  std::optional<async::TaskHandle> forwarder;
  // Held while the device came from pairing or login: a revocation stops the forwarder at
  // once, and the device must still be listed for each request. A trusted session's device
  // is never listed and has none.
  std::shared_ptr<DeviceSessions::Pass> pass;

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
// falling behind are skipped; it ends when the broadcast closes or the queue does, and with
// the device of `pass`, when one is given: it forwards nothing once that is revoked.
async::TaskHandle spawn_forwarder(const boost::asio::any_io_executor& executor,
                                  async::BroadcastReceiver<Notice> receiver, Outbox out,
                                  std::shared_ptr<DeviceSessions::Pass> pass = nullptr);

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
