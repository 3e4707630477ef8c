#include "core/server.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agents.hpp"
#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/time.hpp"
#include "core/server_params.hpp"
#include "core/snapshot.hpp"
#include "proto/rpc.hpp"

namespace pelko::server {

namespace asio = boost::asio;
using async::awaitable;
using proto::RpcError;

namespace {

constexpr const char* kLog = "pelko_core::server";

awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- The forwarder

awaitable<void> forward(async::BroadcastReceiver<Notice> receiver, Outbox out,
                        std::shared_ptr<DeviceSessions::Pass> pass) {
  for (;;) {
    async::Received<Notice> got = co_await receiver.recv();
    if (std::holds_alternative<async::Closed>(got)) co_return;
    // Notices lost by falling behind are skipped: a reconnecting client asks for the events
    // after its last id.
    auto* notice = std::get_if<Notice>(&got);
    if (!notice) continue;
    // The stop of a revocation waits for the next wait; a notice taken before it is not sent.
    if (pass && pass->revoked()) co_return;
    std::string_view method = std::holds_alternative<Event>(*notice) ? "event" : "live";
    if (!out.send(proto::notification(method, to_generic(*notice)))) co_return;
  }
}

// ---- The gate

Json login_result(std::string server_name) {
  Json r = Json::object();
  r["serverName"] = std::move(server_name);
  r["protocolVersion"] = kProtocolVersion;
  r["appVersion"] = kAppVersion;
  return r;
}

// The only place the device token is ever given out.
Json pair_result(const NewDevice& added, std::string server_name) {
  Json r = login_result(std::move(server_name));
  r["deviceId"] = added.device.id;
  r["deviceToken"] = added.token;
  return r;
}

// The session acts as a paired device from now on, and a revocation of that device reaches
// it. A forwarder that a revoked device left is gone with it; one that runs goes on for the
// new device.
void act_as(const Core& core, Session& session, Device device) {
  if (session.pass && session.pass->revoked()) session.close();
  if (!session.pass) {
    session.pass = std::make_shared<DeviceSessions::Pass>();
    if (session.forwarder) session.pass->hold(*session.forwarder);
  }
  core.inner().device_sessions.enter(device.id, session.pass);
  session.device = std::move(device);
}

Json auth_pair(const Core& core, Session& session, const Json& params) {
  auto p = server::params<PairParams>(params);
  std::optional<NewDevice> added = core.pair(p.token, p.device_name);
  if (!added) throw RpcError(proto::kAuthRequired, "QR code expiré ou invalide");
  act_as(core, session, added->device);
  return pair_result(*added, core.server_name());
}

Json auth_login(const Core& core, Session& session, const Json& params) {
  auto p = server::params<LoginParams>(params);
  std::optional<Device> device = core.login(p.device_id, p.device_token);
  if (!device) throw RpcError(proto::kAuthRequired, "appareil inconnu ou révoqué");
  act_as(core, session, std::move(*device));
  return login_result(core.server_name());
}

// A paired session whose device was revoked since loses it (its notices stopped at the
// revocation). The list is asked too: a revocation may have come between a login's check
// and its pass.
void drop_if_revoked(const Core& core, Session& session) {
  if (!session.pass || !session.device) return;
  if (!session.pass->revoked() && core.device_listed(session.device->id)) return;
  session.close();
}

// ---- Connections

awaitable<void> write_queue(ws::Socket socket, Outgoing queue) {
  try {
    while (std::optional<std::string> text = co_await queue.recv())
      co_await socket.send_text(std::move(*text));
  } catch (const std::exception&) {
    // A failed write ends the writer only: what is queued after it is dropped, and the
    // forwarder ends at its next notice.
  }
  queue.close();
}

awaitable<void> run_connection(Core core, ws::Incoming incoming) {
  std::string peer = incoming.peer();
  try {
    auto serving = handle_connection(std::move(core), std::move(incoming));
    co_await std::move(serving);
  } catch (const std::exception& e) {
    log::debug(kLog, "connection {} closed: {}", peer, RpcError::from(e).message);
  }
}

awaitable<ws::Listener> bind_port(Core core, const ServeOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  std::uint16_t port = core.inner().rpc_port.load();
  for (;;) {
    try {
      co_return ws::Listener::bind(executor, options.address, port);
    } catch (const std::exception& e) {
      log::warn(kLog, "port {} unavailable ({}), retrying", port, RpcError::from(e).message);
    }
    co_await pause(options.retry_delay);
  }
}

void start_watchers(const Core& core, const asio::any_io_executor& executor) {
  agents::detach(executor, core.watch_ui(), "page watcher");
  agents::detach(executor, core.watch_skills(), "skill sync watcher");
  agents::detach(executor, core.serve_relay(), "relay link");
  agents::detach(executor, core.start_local(), "local model");
}

}  // namespace

// ---- Outgoing queues

struct Outbox::Meter {
  Meter(std::size_t bound, std::function<void()> on_full, async::Channel<std::string> queue)
      : bound(bound), on_full(std::move(on_full)), queue(std::move(queue)) {}

  const std::size_t bound;
  std::function<void()> on_full;
  async::Channel<std::string> queue;
  std::atomic<std::size_t> waiting{0};
  std::atomic<bool> full{false};

  // Counts `n` more bytes waiting, or refuses them: past the bound the queue closes and the
  // connection is ended, once.
  bool admit(std::size_t n) {
    if (waiting.fetch_add(n) + n <= bound) return true;
    waiting -= n;
    if (!full.exchange(true)) {
      queue.close();
      if (on_full) on_full();
    }
    return false;
  }
};

bool Outbox::send(std::string text) const {
  if (!meter_) return sender_.send(std::move(text));
  std::size_t n = text.size();
  if (!meter_->admit(n)) return false;
  if (sender_.send(std::move(text))) return true;
  meter_->waiting -= n;
  return false;
}

Outgoing::Outgoing(std::size_t bound, std::function<void()> on_full)
    : meter_(std::make_shared<Outbox::Meter>(bound, std::move(on_full), queue_)) {}

Outbox Outgoing::sender() const { return Outbox(queue_.sender(), meter_); }

awaitable<std::optional<std::string>> Outgoing::recv() const {
  auto meter = meter_;
  std::optional<std::string> text = co_await queue_.recv();
  if (text) meter->waiting -= text->size();
  co_return text;
}

void Outgoing::close() const { queue_.close(); }

bool Outgoing::full() const { return meter_->full.load(); }

Error Outgoing::overflow() const {
  return Error(fmt::format("more than {} bytes wait to be written", meter_->bound));
}

// ---- Sessions

Session Session::trusted(std::string_view name) {
  Session s;
  s.device = Device{"client-" + unicode_lower(name), std::string(name), "", now_ms()};
  return s;
}

void Session::close() {
  if (forwarder) forwarder->abort();
  forwarder.reset();
  device.reset();
  pass.reset();
}

async::TaskHandle spawn_forwarder(const asio::any_io_executor& executor,
                                  async::BroadcastReceiver<Notice> receiver, Outbox out,
                                  std::shared_ptr<DeviceSessions::Pass> pass) {
  auto forwarding = forward(std::move(receiver), std::move(out), pass);
  async::TaskHandle handle = async::spawn(executor, std::move(forwarding));
  if (pass) pass->hold(handle);
  return handle;
}

// ---- The gate

awaitable<Json> dispatch(Core core, Session& session, Outbox out, std::string method,
                         Json params) {
  if (method == "auth.pair") co_return auth_pair(core, session, params);
  if (method == "auth.login") co_return auth_login(core, session, params);
  if (method == "ping") co_return "pong";
  drop_if_revoked(core, session);
  if (!session.device) throw RpcError(proto::kAuthRequired, "authentification requise");
  Device device = *session.device;
  co_return co_await authenticated(std::move(core), session, std::move(device), std::move(method),
                                   std::move(params), std::move(out));
}

awaitable<std::optional<std::string>> handle_text(Core core, Session& session, Outbox out,
                                                  std::string text) {
  proto::Request request;
  try {
    request = proto::read_request(text);
  } catch (const Error& e) {
    co_return proto::error_response(nullptr, RpcError(proto::kParseError, e.message()));
  }
  std::optional<Json> result;
  std::optional<RpcError> error;
  try {
    auto dispatching = dispatch(std::move(core), session, std::move(out),
                                std::move(request.method), std::move(request.params));
    result = co_await std::move(dispatching);
  } catch (const RpcError& e) {
    error = e;
  } catch (const std::exception& e) {
    error = RpcError::from(e);
  }
  if (!request.id) co_return std::nullopt;
  if (error) co_return proto::error_response(*request.id, *error);
  co_return proto::response(*request.id, std::move(*result));
}

// ---- The door

awaitable<void> handle_connection(Core core, ws::Incoming incoming) {
  auto tls = core.inner().tls_config;
  auto accepting = ws::accept_tls(std::move(incoming), tls);
  ws::Socket socket = co_await std::move(accepting);

  // A client that lets its output pile up is cut off: the read below then fails.
  Outgoing queue(core.inner().output_bound, [socket]() mutable { socket.abort(); });
  Outbox out = queue.sender();
  async::TaskHandle writer = async::spawn_on(socket.executor(), write_queue(socket, queue));
  Session session;
  std::exception_ptr failure;
  try {
    for (;;) {
      ws::Message m = co_await socket.receive();
      if (m.kind == ws::Message::Kind::Close) break;
      if (m.kind != ws::Message::Kind::Text) continue;
      auto handling = handle_text(core, session, out, std::move(m.data));
      std::optional<std::string> reply = co_await std::move(handling);
      // A reply for a writer that has stopped is dropped; reading goes on.
      if (reply) out.send(std::move(*reply));
    }
  } catch (const std::exception&) {
    failure = queue.full() ? std::make_exception_ptr(queue.overflow()) : std::current_exception();
  }
  // However the connection ended (a read error included): no forwarder outlives it.
  session.close();
  writer.abort();
  queue.close();
  socket.abort();
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> serve(Core core, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto binding = bind_port(core, options);
  ws::Listener listener = co_await std::move(binding);
  std::uint16_t port = listener.port();
  std::uint16_t asked = 0;
  core.inner().rpc_port.compare_exchange_strong(asked, port);
  log::info(kLog, "RPC server listening on {}:{}", options.address, port);
  if (options.on_bound) options.on_bound(port);
  start_watchers(core, executor);

  for (;;) {
    std::optional<ws::Incoming> incoming;
    try {
      incoming = co_await listener.accept();
    } catch (const std::exception& e) {
      log::warn(kLog, "accept failed: {}", RpcError::from(e).message);
    }
    if (!incoming) {
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    auto strand = incoming->executor();
    asio::co_spawn(strand, run_connection(core, std::move(*incoming)), asio::detached);
  }
}

}  // namespace pelko::server
