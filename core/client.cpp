#include "core/client.hpp"

#include <mutex>
#include <random>
#include <unordered_map>
#include <variant>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/core.hpp"

namespace pelko {

// The PEM text of the system's CA bundle, embedded at build time (generated source).
extern const char* const kPublicRootsPem;

namespace client {
namespace {

namespace asio = boost::asio;

const std::string kClosedNotice = R"({"jsonrpc":"2.0","method":"channel.closed"})";

// ---- TLS

std::mutex roots_mutex;
std::vector<std::string> test_roots;
ws::TlsContext cached_context;

int add_pem_roots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added;
}

ws::TlsContext make_context(const std::vector<std::string>& extra) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  add_pem_roots(store, kPublicRootsPem);
  for (const auto& pem : extra)
    if (add_pem_roots(store, pem) == 0) fail("certificat de test illisible");
  return ctx;
}

// ---- Frames

Json parse_answer(const std::string& text) { return json::parse_strict(text); }

// "error"."message" when it is a string, else `fallback`.
std::string error_text(const Json& answer, const char* fallback) {
  const Json& e = answer["error"];
  if (e.is_object() && e.contains("message") && e["message"].is_string())
    return e["message"].get<std::string>();
  return fallback;
}

// A wait that ran out, with the time-out's own text as its cause.
Error timed_out(std::string what) { return Error(std::move(what), Error("deadline has elapsed")); }

// The first message of a fresh connection, as text.
async::awaitable<std::string> first_answer(ws::Socket& socket,
                                           std::chrono::steady_clock::duration limit) {
  auto m = co_await socket.receive_within(limit);
  if (!m) throw timed_out("le serveur ne répond pas");
  if (m->kind == ws::Message::Kind::Close) fail("connexion fermée");
  co_return std::move(m->data);
}

// ---- The reader

}  // namespace

// The reader's two sources and the pending calls. Every push to a source rings one bell, so
// the reader parks on the bell alone: no wait on a queue is ever cancelled, and no item can
// be lost to a lost race.
struct RemoteClient::Link {
  async::Channel<std::string> out;
  async::Channel<ws::Message> inbox;  // closed once the relay side has ended
  async::Channel<char> bell;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, async::OneShotSender<Json>> pending;

  bool send(std::string text) {
    if (!out.send(std::move(text))) return false;
    bell.send(0);
    return true;
  }
};

namespace {

using Link = RemoteClient::Link;

using Next = std::variant<std::string, ws::Message, std::monostate>;

// The fair wait: whichever source is ready, drawn at random anew when both are; the relay
// side's end is reported as monostate.
async::awaitable<Next> next(Link& s, std::minstd_rand& random) {
  for (;;) {
    bool out_first = random() & 1;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == out_first) {
        if (auto text = s.out.try_recv()) co_return std::move(*text);
      } else if (auto m = s.inbox.try_recv()) {
        co_return std::move(*m);
      } else if (s.inbox.is_closed() && !s.inbox.try_recv()) {
        co_return std::monostate{};
      }
    }
    co_await s.bell.recv();
  }
}

// Reads the relay side into the inbox until a non-text message, the end or an error.
async::awaitable<void> receive_all(ws::Socket socket, std::shared_ptr<Link> s) {
  try {
    for (;;) {
      ws::Message m = co_await socket.receive();
      bool text = m.kind == ws::Message::Kind::Text;
      s->inbox.send(std::move(m));
      s->bell.send(0);
      if (!text) break;
    }
  } catch (const std::exception&) {
  }
  s->inbox.close();
  s->bell.send(0);
}

std::string channel_send(const std::string& frame) {
  return json::compact(Json{{"jsonrpc", "2.0"}, {"method", "channel.send"}, {"params", {{"frame", frame}}}});
}

// A relay message: false when it ends the link ("channel.closed").
bool on_relay_text(const std::string& text, Link& shared,
                   const NoticeFn& on_notice) {
  auto message = json::parse_lenient(text);
  if (!message || !message->is_object()) return true;
  const Json& method = (*message)["method"];
  if (!method.is_string()) return true;
  if (method == "channel.closed") return false;
  if (method != "channel.frame") return true;
  const Json& params = (*message)["params"];
  if (!params.is_object() || !params.contains("frame") || !params["frame"].is_string()) return true;
  std::string frame_text = params["frame"].get<std::string>();
  auto frame = json::parse_lenient(frame_text);
  if (!frame) return true;
  std::optional<std::uint64_t> id;
  if (frame->is_object() && frame->contains("id")) id = json::as_unsigned((*frame)["id"]);
  if (!id) {
    on_notice(frame_text);
    return true;
  }
  std::optional<async::OneShotSender<Json>> waiting;
  {
    std::lock_guard lock(shared.mutex);
    auto it = shared.pending.find(*id);
    if (it != shared.pending.end()) {
      waiting.emplace(std::move(it->second));
      shared.pending.erase(it);
    }
  }
  if (waiting) waiting->send(std::move(*frame));  // else the call has given up: dropped
  return true;
}

// Aborts the relay side and lets the connection go however the reader ends (an abort too).
struct ReaderEnd {
  ws::Socket socket;
  async::TaskHandle receiving;
  ~ReaderEnd() {
    receiving.abort();
    socket.abort();
  }
};

async::awaitable<void> read_link(ws::Socket socket, std::shared_ptr<Link> s, NoticeFn on_notice) {
  ReaderEnd end{socket, async::spawn_on(socket.executor(), receive_all(socket, s))};
  std::minstd_rand random(std::random_device{}());
  for (bool open = true; open;) {
    Next got = co_await next(*s, random);
    if (auto* text = std::get_if<std::string>(&got)) {
      try {
        co_await socket.send_text(channel_send(*text));
      } catch (const std::exception&) {
        open = false;
      }
    } else if (auto* m = std::get_if<ws::Message>(&got)) {
      open = m->kind == ws::Message::Kind::Text && on_relay_text(m->data, *s, on_notice);
    } else {
      open = false;
    }
  }
  s->out.close();
  {
    std::lock_guard lock(s->mutex);
    s->pending.clear();  // every waiting call fails with a lost link
  }
  on_notice(kClosedNotice);
}

}  // namespace

// ---- Addresses

std::optional<std::string> relay_address(std::string_view server) {
  std::string trimmed = trim(server);
  std::string_view s = trimmed;
  while (s.ends_with('/')) s.remove_suffix(1);
  std::string out;
  if (s.starts_with("https://")) {
    out = "wss://" + std::string(s.substr(8));
  } else if (s.starts_with("http://")) {
    out = "ws://" + std::string(s.substr(7));
  } else {
    return std::nullopt;
  }
  return out + "/v2";
}

std::string relay_socket_url(std::string_view server) {
  auto url = relay_address(server);
  if (!url) fail("l'adresse du serveur doit commencer par https://");
  return *url;
}

ws::TlsContext tls_context() {
  std::lock_guard lock(roots_mutex);
  if (!cached_context) cached_context = make_context(test_roots);
  return cached_context;
}

void trust_test_root(const std::string& pem) {
  std::lock_guard lock(roots_mutex);
  test_roots.push_back(pem);
  cached_context = make_context(test_roots);
}

async::awaitable<ws::Socket> connect(std::string server,
                                     std::chrono::steady_clock::duration limit) {
  std::string url = relay_socket_url(server);
  auto executor = co_await asio::this_coro::executor;
  auto opening = ws::connect(executor, url, tls_context());
  auto socket = co_await async::with_timeout(std::move(opening), limit);
  if (!socket) throw timed_out("le serveur ne répond pas");
  co_return std::move(*socket);
}

// ---- The list of PCs

RemotePc remote_pc_from_json(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2 || !v[0].is_string() || !v[1].is_string())
      fail("invalid type: expected [pcId, name]");
    return {v[0].get<std::string>(), v[1].get<std::string>()};
  }
  json::Fields f(v);
  return {f.req<std::string>("pcId"), f.req<std::string>("name")};
}

async::awaitable<std::vector<RemotePc>> online_pcs(std::string server, std::string token) {
  ws::Socket socket = co_await connect(server);
  ws::Socket held = socket;
  struct Drop {
    ws::Socket& s;
    ~Drop() { s.abort(); }
  } drop{held};
  Json request = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", "relay.pcs"},
                  {"params", {{"token", token}}}};
  co_await socket.send_text(json::compact(request));
  std::string text = co_await first_answer(socket, kConnectLimit);
  try {
    co_await socket.close();
  } catch (const std::exception&) {
    // A relay that goes away instead of answering the close costs nothing here.
  }
  Json answer = parse_answer(text);
  if (answer.is_object() && answer.contains("error")) fail("{}", error_text(answer, "erreur du serveur"));
  json::Fields f(answer);
  const Json& result = f.req_value("result");
  if (!result.is_array()) fail("invalid type: expected an array");
  std::vector<RemotePc> pcs;
  for (const Json& item : result) pcs.push_back(remote_pc_from_json(item));
  co_return pcs;
}

// ---- The remote client

RemoteClient::RemoteClient(std::shared_ptr<Link> link, async::TaskHandle reader)
    : link_(std::move(link)), reader_(std::move(reader)) {}

RemoteClient::~RemoteClient() {
  reader_.abort();
  // The abort is a handler posted to the reader's strand. The bell hands a parked reader to
  // that strand as well, so that once the runtime has stopped the reader is freed with the
  // runtime's queue instead of staying parked on the link it holds itself.
  link_->bell.send(0);
}

async::awaitable<std::shared_ptr<RemoteClient>> RemoteClient::open(std::string server,
                                                                   std::string token,
                                                                   std::string pc_id,
                                                                   NoticeFn on_notice,
                                                                   Duration limit) {
  ws::Socket socket = co_await connect(server, limit);
  try {
    Json hello = {{"id", 0}, {"jsonrpc", "2.0"}, {"method", "relay.client"},
                  {"params", {{"pcId", pc_id}, {"token", token}}}};
    co_await socket.send_text(json::compact(hello));
    Json answer = parse_answer(co_await first_answer(socket, limit));
    if (answer.is_object() && answer.contains("error")) fail("{}", error_text(answer, "PC injoignable"));
  } catch (...) {
    socket.abort();
    throw;
  }
  auto link = std::make_shared<Link>();
  auto reading = read_link(socket, link, std::move(on_notice));
  async::TaskHandle reader = async::spawn_on(socket.executor(), std::move(reading));
  co_return std::make_shared<RemoteClient>(link, std::move(reader));
}

// The reader closes the outgoing queue before it fails the pending calls and says so.
bool RemoteClient::is_open() const { return !reader_.finished() && !link_->out.is_closed(); }

std::size_t RemoteClient::pending_count() const {
  std::lock_guard lock(link_->mutex);
  return link_->pending.size();
}

void RemoteClient::forget(std::uint64_t id) {
  std::lock_guard lock(link_->mutex);
  link_->pending.erase(id);
}

async::awaitable<Json> RemoteClient::call(std::string method, Json params,
                                          std::chrono::steady_clock::duration limit) {
  std::uint64_t id = next_id_.fetch_add(1);
  auto shot = async::make_oneshot<Json>();
  {
    std::lock_guard lock(link_->mutex);
    link_->pending.insert_or_assign(id, std::move(shot.sender));
  }
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (!link_->send(json::compact(request))) {
    forget(id);
    throw Error("connexion au PC perdue", Error("channel closed"));
  }
  auto waiting = shot.receiver.recv();
  auto reply = co_await async::with_timeout(std::move(waiting), limit);
  if (!reply) {
    forget(id);
    throw timed_out("le PC ne répond pas");
  }
  if (!*reply) throw Error("connexion au PC perdue", Error("channel closed"));
  Json& frame = **reply;
  if (frame.contains("error")) fail("{}", error_text(frame, "erreur du PC"));
  co_return frame.contains("result") ? frame["result"] : Json(nullptr);
}

}  // namespace client

std::optional<std::string> Core::relay_url() const {
  auto server = skills_server();
  if (!server) return std::nullopt;
  return client::relay_address(server->url);
}

}  // namespace pelko
