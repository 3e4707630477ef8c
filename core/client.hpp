// The client side of the relay: the relay's WebSocket address, the connection to it with the
// built-in public roots, the list of the account's PCs, and the remote-PC client that calls
// another PC's RPC through a relayed channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/async.hpp"
#include "core/base/json.hpp"
#include "core/websocket.hpp"

namespace pelko::client {

// How long the opening of a relay connection and the first answer may take.
inline constexpr std::chrono::seconds kConnectLimit{10};
// How long a remote call waits for its reply.
inline constexpr std::chrono::seconds kReplyLimit{60};

// The relay endpoint of a server address: blanks and trailing "/" cut, "https://" turned into
// "wss://" (or "http://" into "ws://"), "/v2" appended; none with neither prefix.
std::optional<std::string> relay_address(std::string_view server);
// The same, failing with "l'adresse du serveur doit commencer par https://".
std::string relay_socket_url(std::string_view server);

// The TLS settings of every client connection: peers checked against the built-in set of
// public roots (made from the system's CA bundle at build time) and the test roots.
ws::TlsContext tls_context();
// Tests only: a PEM root trusted besides the built-in ones, for the connections opened after.
void trust_test_root(const std::string& pem);

using Duration = std::chrono::steady_clock::duration;

// Opens the WebSocket to the relay of `server` within `limit` ("le serveur ne répond pas:
// deadline has elapsed" when the time runs out). Nothing is sent on it.
async::awaitable<ws::Socket> connect(std::string server, Duration limit = kConnectLimit);

// One PC of the account, as the relay lists it: {"pcId", "name"} or [pcId, name].
struct RemotePc {
  std::string pc_id;
  std::string name;
  bool operator==(const RemotePc&) const = default;
};
RemotePc remote_pc_from_json(const Json& v);

// The PCs the relay knows for the token, on a connection of the query's own.
async::awaitable<std::vector<RemotePc>> online_pcs(std::string server, std::string token);

// Receives, one at a time and in order, every frame of the remote PC that is not a reply,
// and the closing notice {"jsonrpc":"2.0","method":"channel.closed"} when the link ends.
using NoticeFn = std::function<void(const std::string&)>;

// A live link to one remote PC through the relay. Dropping the last handle stops the reader
// at once and lets the connection go without a closing handshake.
class RemoteClient {
 public:
  // The outgoing queue and the pending calls, shared with the reader.
  struct Link;

  // Connects, says hello as a client of `pc_id` and starts the reader; the connection and
  // the hello's answer each within `limit`.
  static async::awaitable<std::shared_ptr<RemoteClient>> open(std::string server,
                                                              std::string token,
                                                              std::string pc_id,
                                                              NoticeFn on_notice,
                                                              Duration limit = kConnectLimit);
  // One request; its "result" (null when the reply has none).
  async::awaitable<Json> call(std::string method, Json params,
                              std::chrono::steady_clock::duration limit = kReplyLimit);
  // True until the link ends: false from the moment its calls fail and its closing notice goes.
  bool is_open() const;
  // The calls waiting for their reply.
  std::size_t pending_count() const;

  RemoteClient(std::shared_ptr<Link> link, async::TaskHandle reader);
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

 private:
  void forget(std::uint64_t id);

  std::shared_ptr<Link> link_;
  async::TaskHandle reader_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace pelko::client
