#include "core/relay.hpp"

#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/client.hpp"
#include "core/websocket.hpp"

namespace pelko {
namespace relay {
namespace {

namespace asio = boost::asio;
constexpr const char* kLog = "pelko_core::relay";

class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  async::awaitable<void> sleep(Duration wait) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// A channel id, when `params` holds one that is an unsigned 64-bit integer.
std::optional<std::uint64_t> channel_id(const Json& params) {
  if (!params.is_object() || !params.contains("channelId")) return std::nullopt;
  return json::as_unsigned(params["channelId"]);
}

async::awaitable<void> pump(async::Channel<std::string> queue, server::Outbox link,
                            std::uint64_t id) {
  while (auto text = co_await queue.recv())
    if (!link.send(channel_send(id, *text))) co_return;
}

// The link's writer. However it ends (a failed send, or the queue closed past its bound), it
// takes the socket down with it, so that the reading loop ends the session and the link is
// made again; `failure` keeps why a send failed.
async::awaitable<void> write_all(ws::Socket socket, server::Outgoing queue,
                                 std::shared_ptr<std::exception_ptr> failure) {
  while (auto text = co_await queue.recv()) {
    try {
      co_await socket.send_text(std::move(*text));
    } catch (const std::exception& e) {
      *failure = std::make_exception_ptr(Error("writing to the relay", e));
      break;
    }
  }
  queue.close();
  socket.abort();
}

// The hello answer: returns when the relay accepted this PC.
void check_answer(const std::optional<ws::Message>& m) {
  if (!m) fail("no answer from the relay");
  if (m->kind == ws::Message::Kind::Close) fail("relay closed");
  auto answer = json::parse_lenient(m->data);
  if (!answer) fail("relay answered garbage");
  if (answer->is_object() && answer->contains("result") && (*answer)["result"] == true) return;
  std::string why = "unknown error";
  if (answer->is_object()) {
    const Json& e = (*answer)["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) why = e["message"];
  }
  fail("relay refused this PC: {}", why);
}

using Channels = std::unordered_map<std::uint64_t, Channel>;

// One session's state, touched only by its reading loop.
struct Link {
  Core core;
  boost::asio::any_io_executor executor;
  // A sender of the link's own on its outgoing queue: the queue lasts as long as the session,
  // however many channels come and go.
  server::Outbox out;
  Channels channels;

  void open(std::uint64_t id) {
    if (auto old = channels.find(id); old != channels.end()) {
      old->second.close();
      channels.erase(old);
    }
    async::Channel<std::string> queue;
    Channel& c = channels[id];
    c.session = server::Session::trusted(kClientName);
    c.queue.emplace(queue.sender());
    auto pumping = pump(queue, out, id);
    c.pump = async::spawn(executor, std::move(pumping));
  }

  async::awaitable<void> frame(std::uint64_t id, std::string text) {
    auto it = channels.find(id);
    if (it == channels.end()) co_return;
    Channel& c = it->second;
    server::Outbox queue = *c.queue;
    auto handling = server::handle_text(core, c.session, queue, std::move(text));
    auto reply = co_await std::move(handling);
    if (reply) queue.send(std::move(*reply));  // a closed queue drops it
  }

  void close(std::uint64_t id) {
    if (auto it = channels.find(id); it != channels.end()) {
      it->second.close();
      channels.erase(it);
    }
  }

  void close_all() {
    for (auto& [id, c] : channels) c.close();
    channels.clear();
  }

  async::awaitable<void> on_text(const std::string& text) {
    auto event = read_event(text);
    if (!event) co_return;
    switch (event->kind) {
      case Event::Kind::Opened:
        open(event->channel_id);
        break;
      case Event::Kind::Frame: {
        auto handling = frame(event->channel_id, std::move(event->frame));
        co_await std::move(handling);
        break;
      }
      case Event::Kind::Closed:
        close(event->channel_id);
        break;
    }
  }
};

// The next message of the relay. When the writer has taken the socket down, the session
// ends with the writer's reason rather than the read's.
async::awaitable<ws::Message> receive(ws::Socket& socket, const server::Outgoing& queue,
                                      const std::exception_ptr& write_failure) {
  try {
    co_return co_await socket.receive();
  } catch (const std::exception&) {
    if (queue.full()) throw queue.overflow();
    if (write_failure) std::rethrow_exception(write_failure);
    throw;
  }
}

async::awaitable<void> run_session(Core core, ws::Socket socket, SkillsServer server,
                                   std::string url) {
  // A relay that lets the link's output pile up is cut off, and the link made again.
  server::Outgoing queue(core.inner().output_bound, [socket]() mutable { socket.abort(); });
  Link link{core, socket.executor(), queue.sender(), {}};
  auto write_failure = std::make_shared<std::exception_ptr>();
  auto writing = write_all(socket, queue, write_failure);
  async::TaskHandle writer = async::spawn_on(socket.executor(), std::move(writing));
  struct End {
    Link& link;
    async::TaskHandle& writer;
    ws::Socket& socket;
    ~End() {
      link.close_all();
      writer.abort();
      socket.abort();
    }
  } end{link, writer, socket};

  std::string name = core.server_name();
  if (!link.out.send(pc_hello(name, core.pc_id(), server.token))) fail("relay link closed");
  check_answer(co_await socket.receive_within(kHelloLimit));
  log::info(kLog, "relay: online as {} on {}", name, url);
  for (;;) {
    ws::Message m = co_await receive(socket, queue, *write_failure);
    if (m.kind == ws::Message::Kind::Close) co_return;
    if (m.kind == ws::Message::Kind::Text) co_await link.on_text(m.data);
  }
}

}  // namespace

void Channel::close() {
  session.close();
  pump.abort();
  queue.reset();
  pump = {};
}

std::optional<Event> read_event(const std::string& text) {
  auto message = json::parse_lenient(text);
  if (!message || !message->is_object()) return std::nullopt;
  const Json& method = (*message)["method"];
  const Json& params = (*message)["params"];
  auto id = channel_id(params);
  if (!method.is_string() || !id) return std::nullopt;
  if (method == "channel.opened") return Event{Event::Kind::Opened, *id, {}};
  if (method == "channel.closed") return Event{Event::Kind::Closed, *id, {}};
  if (method != "channel.frame" || !params.contains("frame") || !params["frame"].is_string())
    return std::nullopt;
  return Event{Event::Kind::Frame, *id, params["frame"].get<std::string>()};
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

std::string pc_hello(const std::string& name, const std::string& pc_id, const std::string& token) {
  return json::compact(Json{{"id", 1},
                            {"jsonrpc", "2.0"},
                            {"method", "relay.pc"},
                            {"params", {{"name", name}, {"pcId", pc_id}, {"token", token}}}});
}

std::string channel_send(std::uint64_t channel_id, const std::string& frame) {
  return json::compact(Json{{"jsonrpc", "2.0"},
                            {"method", "channel.send"},
                            {"params", {{"channelId", channel_id}, {"frame", frame}}}});
}

async::awaitable<void> serve(Core core, Clock& clock) {
  Duration backoff = kFirstBackoff;
  for (;;) {
    auto url = core.relay_url();
    if (!url) {
      co_await clock.sleep(kIdleWait);
      continue;
    }
    auto began = clock.now();
    try {
      auto attempt = core.relay_session(*url);
      co_await std::move(attempt);
      log::info(kLog, "relay: connection closed");
    } catch (const std::exception& e) {
      log::warn(kLog, "relay: {}", e.what());
    }
    if (clock.now() - began > kLongSession) backoff = kFirstBackoff;
    co_await clock.sleep(backoff);
    backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace relay

async::awaitable<void> Core::serve_relay() const { co_await relay::serve(*this, relay::steady_clock()); }

async::awaitable<void> Core::relay_session(std::string url) const {
  auto server = skills_server();
  if (!server) fail("no server");
  auto executor = co_await boost::asio::this_coro::executor;
  ws::Socket socket;
  try {
    auto opening = ws::connect(executor, url, client::tls_context());
    socket = co_await std::move(opening);
  } catch (const std::exception& e) {
    throw Error(fmt::format("connecting to {}", url), e);
  }
  // A relay host that vanished without a reset ends the link too, and it is made again.
  socket.keep_alive(relay::kKeepAlive);
  auto session = relay::run_session(*this, socket, *server, url);
  co_await boost::asio::co_spawn(socket.executor(), std::move(session), boost::asio::use_awaitable);
}

}  // namespace pelko
