/*
 * Plays the relay between PCs and clients on a loopback port, over plain or TLS WebSockets, with
 * the event loop on a thread of its own. A connection's first recognised hello gives it a role,
 * and channel messages are then passed between clients and the PCs that share their pcId. Outgoing
 * messages go through a queue per connection, emptied by a single writer coroutine. The mutex
 * guards the connection list, the roles and the scripted answers, which the loop shares with the
 * test's thread, and the condition variable wakes the waiting methods.
 */
#include "support/fake_relay.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdlib>

#include "core/base/error.hpp"
#include "support/loop_stop.hpp"

namespace pelko::test {

namespace asio = boost::asio;

// Makes a throwaway root certificate and a server certificate signed by it, then loads the latter
// into a TLS server context. A client that trusts root_pem can thus verify the server. The address
// goes into subjectAltName because that is where verification looks for an IP address.
TestPki::TestPki() {
  std::string d = dir.path().string();
  write_text(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Works inside the temporary directory; the steps are chained with &&, so the first failure
  // gives a nonzero status and the constructor throws.
  std::string script =
      "cd '" + d + "' && openssl req -x509" + ec +
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Pelko Test Root'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req" + ec + " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out srv.pem";
  if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) throw Error("openssl failed");
  root_pem = read_text(dir / "ca.pem");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file((dir / "srv.pem").string());
  ctx->use_private_key_file((dir / "srv.key").string(), asio::ssl::context::pem);
  server = ctx;
}

namespace {
enum OutKind { kText, kPing, kClose };
struct Out {
  int kind;
  std::string text;
};
}  // namespace

struct FakeRelay::Conn {
  std::size_t index;
  ws::Socket socket;
  // Filled by the test's thread and by other connections, emptied by one writer, so two messages
  // are never being written to the socket at once.
  async::Channel<Out> out;
  Role role = Role::Unknown;
  std::string pc_id;
  // Stays 0 until a client hello assigns a number.
  std::uint64_t channel = 0;
  std::vector<std::string> texts;
  bool ended = false;
  // Atomic because the receiving coroutine reads it without taking the mutex.
  std::atomic<bool> stalled{false};
  async::Channel<char> never;  // what a stalled connection waits on, until the relay goes
};

FakeRelay::FakeRelay(Options options)
    : options_(std::move(options)),
      listener_(ws::Listener::bind(io_.get_executor(), "127.0.0.1", 0)) {
  // Must exist before accepting starts, since upgrade chooses between TLS and plain by whether it
  // is set.
  if (options_.tls) pki_ = std::make_unique<TestPki>();
  asio::co_spawn(io_, accept_all(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// Every connection ended before the loop stops for good, so that no writer stays parked on
// its queue.
FakeRelay::~FakeRelay() {
  io_.stop();
  thread_.join();
  // The loop's thread has been joined, so the list can be walked without the mutex.
  for (auto& conn : conns_) {
    conn->out.close();
    conn->never.close();
    conn->socket.abort();
  }
  std::vector<std::thread> none;
  stop_and_drain(io_, none);
}

std::string FakeRelay::server_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(listener_.port());
}

const std::string& FakeRelay::root_pem() const {
  // The function returns a reference, so the empty text for a relay without TLS must outlive the
  // call.
  static const std::string none;
  return pki_ ? pki_->root_pem : none;
}

void FakeRelay::answer_next_pc_hello(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // Storing even an empty optional marks the answer as scripted: a text is sent in place of the
  // usual answer, while nullopt means silence.
  pc_answer_ = std::move(text);
}

void FakeRelay::answer_next_client_hello(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  client_answer_ = std::move(text);
}

void FakeRelay::answer_pcs_with(std::string text) {
  std::lock_guard lock(mutex_);
  pcs_answer_ = std::move(text);
}

asio::awaitable<void> FakeRelay::accept_all() {
  for (;;) {
    ws::Incoming incoming = co_await listener_.accept();
    // Each handshake runs in its own coroutine, so a slow one does not keep other connections from
    // being accepted.
    asio::co_spawn(incoming.executor(), upgrade(incoming), asio::detached);
  }
}

asio::awaitable<void> FakeRelay::upgrade(ws::Incoming incoming) {
  auto conn = std::make_shared<Conn>();
  if (pki_) {
    conn->socket = co_await ws::accept_tls(incoming, pki_->server);
  } else {
    conn->socket = co_await ws::accept_plain(incoming);
  }
  {
    std::lock_guard lock(mutex_);
    // Tests address connections by this index. It follows the order in which handshakes finish,
    // and entries stay in the list after their end, so an index remains valid.
    conn->index = conns_.size();
    conns_.push_back(conn);
  }
  changed_.notify_all();
  co_await serve(conn);
}

asio::awaitable<void> FakeRelay::serve(std::shared_ptr<Conn> conn) {
  // Writes what the relay is told to send, on the connection's strand.
  auto writing = [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
    while (auto o = co_await c->out.recv()) {
      try {
        if (o->kind == kText) co_await c->socket.send_text(o->text);
        if (o->kind == kPing) co_await c->socket.ping();
        if (o->kind == kClose) {
          co_await c->socket.close();
          co_return;
        }
      } catch (const std::exception&) {
        // A failed write ends the writer only; the receiving loop notices the loss for itself and
        // does the clean-up.
        co_return;
      }
    }
  };
  auto written = writing(conn);
  asio::co_spawn(conn->socket.executor(), std::move(written), asio::detached);
  try {
    for (;;) {
      ws::Message m = co_await conn->socket.receive();
      if (m.kind == ws::Message::Kind::Close) break;
      if (m.kind == ws::Message::Kind::Text) on_text(*conn, m.data);
      // Tested after each message, so a stalled connection still takes in one more before it stops
      // reading. It then waits on a channel that gets closed when the relay is destroyed.
      if (conn->stalled) co_await conn->never.recv();
    }
  } catch (const std::exception&) {
  }
  // Reached after a close message as well as after a failure, so the other side is told in both
  // cases.
  on_end(*conn);
}

void FakeRelay::push(Conn& conn, int kind, std::string text) { conn.out.send(Out{kind, std::move(text)}); }

void FakeRelay::on_text(Conn& conn, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Kept before parsing, so tests also see texts that are not valid JSON or that the relay
  // ignores.
  conn.texts.push_back(text);
  changed_.notify_all();
  auto message = json::parse_lenient(text);
  if (!message || !message->is_object()) return;
  Json& m = *message;
  std::string method = m.value("method", "");
  Json params = m.value("params", Json::object());
  bool token_ok = params.value("token", "") == options_.token;
  Json refusal = {{"jsonrpc", "2.0"}, {"id", m.value("id", Json())},
                  {"error", {{"code", -32001}, {"message", "jeton refusé"}}}};
  auto answer = [&](std::optional<std::optional<std::string>>& scripted, const Json& fallback) {
    // Three cases: nothing scripted sends the fallback, a scripted text replaces it, and a
    // scripted nullopt sends nothing. The reset makes a script count for one hello only.
    std::optional<std::string> reply = scripted ? *scripted : std::optional(json::compact(fallback));
    scripted.reset();
    if (reply) push(conn, kText, *reply);
  };
  if (conn.role == Role::Unknown && method == "relay.pc") {
    // The role is set whichever answer goes out, so a later hello on the same connection is not
    // handled as one.
    conn.role = Role::Pc;
    conn.pc_id = params.value("pcId", "");
    answer(pc_answer_, token_ok ? Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", true}} : refusal);
  } else if (conn.role == Role::Unknown && method == "relay.client") {
    conn.role = Role::Client;
    conn.pc_id = params.value("pcId", "");
    conn.channel = next_channel_++;
    answer(client_answer_, token_ok ? Json{{"id", 0}, {"jsonrpc", "2.0"}, {"result", true}} : refusal);
    // The client's own answer is queued first; then each live PC with the same pcId learns the
    // number of the new channel.
    for (auto& pc : conns_)
      if (pc->role == Role::Pc && !pc->ended && pc->pc_id == conn.pc_id)
        push(*pc, kText, opened(conn.channel));
  } else if (conn.role == Role::Unknown && method == "relay.pcs") {
    conn.role = Role::Lister;
    Json pcs = Json::array();
    for (auto& pc : conns_)
      if (pc->role == Role::Pc && !pc->ended) pcs.push_back({{"pcId", pc->pc_id}, {"name", "?"}});
    std::optional<std::optional<std::string>> scripted;
    // Passing a copy means that the reset inside answer clears just the copy, so this scripted
    // list serves every later request as well.
    if (pcs_answer_) scripted = pcs_answer_;
    answer(scripted, token_ok ? Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", pcs}} : refusal);
  } else if (method == "channel.send" && params.contains("frame")) {
    if (conn.role == Role::Pc) {
      // A PC names the channel it means, and the frame goes to the live client that owns it. In
      // the other direction a client names none, and the relay adds the number from its
      // connection.
      for (auto& c : conns_)
        if (c->role == Role::Client && !c->ended && c->channel == params.value("channelId", 0u))
          push(*c, kText, json::compact(Json{{"jsonrpc", "2.0"}, {"method", "channel.frame"},
                                             {"params", {{"channelId", c->channel},
                                                         {"frame", params["frame"]}}}}));
    } else if (conn.role == Role::Client) {
      for (auto& pc : conns_)
        if (pc->role == Role::Pc && !pc->ended && pc->pc_id == conn.pc_id)
          push(*pc, kText, frame(conn.channel, params["frame"].get<std::string>()));
    }
  }
}

void FakeRelay::on_end(Conn& conn) {
  std::lock_guard lock(mutex_);
  conn.ended = true;
  // Closing the queue ends the writer's loop, so it does not wait for messages that will not come.
  conn.out.close();
  for (auto& other : conns_) {
    // Ended connections have closed queues, and the one now ending needs no notice about itself. A
    // client's end reaches the PCs with its channel number; a PC's end reaches its clients with
    // empty params.
    if (other->ended || other.get() == &conn) continue;
    if (conn.role == Role::Client && other->role == Role::Pc && other->pc_id == conn.pc_id)
      push(*other, kText, closed(conn.channel));
    if (conn.role == Role::Pc && other->role == Role::Client && other->pc_id == conn.pc_id)
      push(*other, kText, R"({"jsonrpc":"2.0","method":"channel.closed","params":{}})");
  }
  changed_.notify_all();
}

bool FakeRelay::wait_for(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // The condition runs with the mutex held, so it must read the list directly; calling a method
  // that locks, such as texts_of, would deadlock. After 20 seconds the result is whatever the
  // condition then says.
  return changed_.wait_for(lock, std::chrono::seconds(20), done);
}

std::vector<std::string> FakeRelay::texts_of(std::size_t connection) {
  std::lock_guard lock(mutex_);
  return connection < conns_.size() ? conns_[connection]->texts : std::vector<std::string>{};
}

bool FakeRelay::wait_texts(std::size_t connection, std::size_t count) {
  return wait_for([&] { return connection < conns_.size() && conns_[connection]->texts.size() >= count; });
}

bool FakeRelay::wait_connections(std::size_t count) {
  return wait_for([&] { return conns_.size() >= count; });
}

bool FakeRelay::wait_ended(std::size_t connection) {
  return wait_for([&] { return connection < conns_.size() && conns_[connection]->ended; });
}

FakeRelay::Role FakeRelay::role(std::size_t connection) {
  std::lock_guard lock(mutex_);
  // at() throws when no such connection exists yet, so tests should call wait_connections first.
  // The same goes for the methods below that use it.
  return conns_.at(connection)->role;
}

void FakeRelay::send(std::size_t connection, std::string text) {
  std::lock_guard lock(mutex_);
  push(*conns_.at(connection), kText, std::move(text));
}

void FakeRelay::ping(std::size_t connection) {
  std::lock_guard lock(mutex_);
  push(*conns_.at(connection), kPing, "");
}

void FakeRelay::close(std::size_t connection) {
  std::lock_guard lock(mutex_);
  // Queued like a text, so messages sent earlier go out before the close.
  push(*conns_.at(connection), kClose, "");
}

void FakeRelay::stall(std::size_t connection) {
  std::lock_guard lock(mutex_);
  // Does not interrupt a receive already under way: the connection stops reading after its next
  // message. The writer is not affected.
  conns_.at(connection)->stalled = true;
}

std::string FakeRelay::peer(std::size_t connection) {
  std::lock_guard lock(mutex_);
  return conns_.at(connection)->socket.peer();
}

std::string FakeRelay::opened(std::uint64_t channel) {
  return json::compact(Json{{"method", "channel.opened"}, {"params", {{"channelId", channel}}}});
}

std::string FakeRelay::frame(std::uint64_t channel, const std::string& text) {
  return json::compact(
      Json{{"method", "channel.frame"}, {"params", {{"channelId", channel}, {"frame", text}}}});
}

std::string FakeRelay::closed(std::uint64_t channel) {
  return json::compact(Json{{"method", "channel.closed"}, {"params", {{"channelId", channel}}}});
}

}  // namespace pelko::test
