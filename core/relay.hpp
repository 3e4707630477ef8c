// The link of this PC to the relay server: one WebSocket to the relay, said hello to as this
// PC, over which the relay opens, feeds and closes one channel per remote client; each channel
// is a trusted session served by the request gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/async.hpp"
#include "core/server.hpp"

namespace pelko::relay {

using Duration = std::chrono::steady_clock::duration;

// How long the relay may take to answer the hello.
inline constexpr std::chrono::seconds kHelloLimit{15};
// How often the server setting is read again while none is usable.
inline constexpr std::chrono::seconds kIdleWait{60};
inline constexpr std::chrono::seconds kFirstBackoff{2};
inline constexpr std::chrono::seconds kMaxBackoff{60};
// A session that lasted longer than this (attempt included) starts the back-off afresh.
inline constexpr std::chrono::seconds kLongSession{30};
// The TCP keep-alive of the link: a relay gone silent ends it after about two minutes.
inline constexpr ws::KeepAlive kKeepAlive{std::chrono::seconds(60), std::chrono::seconds(10), 6};

// The name relayed clients act under.
inline constexpr const char* kClientName = "via serveur";

// One open channel: its session, the sending end of its outgoing queue, and the pump that
// wraps each queued text into a "channel.send" frame of the link.
struct Channel {
  server::Session session;
  std::optional<server::Outbox> queue;
  async::TaskHandle pump;

  // Closes the session (its forwarder stops), stops the pump at once, drops the sender.
  void close();
};

// The time the link loop reads and sleeps on; tests drive it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual async::awaitable<void> sleep(Duration wait) = 0;
};
Clock& steady_clock();

// The link loop: waits while no relay address is set, runs one session at a time and waits
// 2, 4, 8 … 60 s between attempts (2 s again after a session of more than 30 s). Returns
// only when `clock` fails.
async::awaitable<void> serve(Core core, Clock& clock);

// One message of the relay to this PC: a channel opened, a client's text on a channel, or a
// channel closed.
struct Event {
  enum class Kind { Opened, Frame, Closed };
  Kind kind;
  std::uint64_t channel_id;
  std::string frame;  // the client's text, for Frame only
};
// Reads one text of the relay; nothing for one the link cannot understand, which it ignores.
std::optional<Event> read_event(const std::string& text);

// The frames the PC writes.
std::string pc_hello(const std::string& name, const std::string& pc_id, const std::string& token);
std::string channel_send(std::uint64_t channel_id, const std::string& frame);

}  // namespace pelko::relay
