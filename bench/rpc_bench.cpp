// The RPC door under load, against a plain WebSocket echo server over the same TLS identity,
// both in this one run: requests per second of logged-in clients, and the time a notice
// takes to reach every listening client. Each is printed with its ratio to the reference.
//
//   rpc_bench [MAX_CLIENTS]   (default 100: runs 1, 10 and 100 clients)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/json.hpp"
#include "core/server.hpp"
#include "core/websocket.hpp"

namespace {

using namespace pelko;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 20000;  // per measure, shared among the clients
constexpr int kNotices = 200;     // fan-out rounds per measure

struct Runtime {
  explicit Runtime(int threads) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    io.stop();
    for (auto& t : pool) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> pool;
};

// The reference: every text comes back as it was sent.
asio::awaitable<void> echo(ws::Incoming incoming, ws::TlsContext tls) {
  try {
    ws::Socket s = co_await ws::accept_tls(incoming, tls);
    for (;;) {
      ws::Message m = co_await s.receive();
      if (m.kind == ws::Message::Kind::Close) co_return;
      co_await s.send_text(std::move(m.data));
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> echo_server(ws::Listener listener, ws::TlsContext tls) {
  for (;;) {
    ws::Incoming in = co_await listener.accept();
    asio::co_spawn(in.executor(), echo(in, tls), asio::detached);
  }
}

// One client connection with a reader that counts what arrives.
struct Client {
  ws::Socket socket;
  std::atomic<int> replies{0};
  std::atomic<long> last_notice{-1};
  std::atomic<Clock::rep> notice_at{0};
};

// `count` round trips of `text` on one client: send, then wait for the answer.
asio::awaitable<void> round_trips(ws::Socket s, std::string text, int count) {
  for (int i = 0; i < count; ++i) {
    co_await s.send_text(text);
    ws::Message m = co_await s.receive();
    if (m.kind != ws::Message::Kind::Text) throw std::runtime_error("connection lost");
  }
}

double requests_per_second(std::vector<std::unique_ptr<Client>>& clients, const std::string& text) {
  int each = kRequests / static_cast<int>(clients.size());
  auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (auto& c : clients)
    done.push_back(asio::co_spawn(c->socket.executor(), round_trips(c->socket, text, each),
                                  asio::use_future));
  for (auto& d : done) d.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return each * static_cast<double>(clients.size()) / seconds;
}

// Reads until the connection ends, noting when each numbered text arrives ("n" or a live
// notice whose stream id is n).
asio::awaitable<void> listen(Client& c) {
  try {
    for (;;) {
      ws::Message m = co_await c.socket.receive();
      if (m.kind != ws::Message::Kind::Text) co_return;
      Json frame = Json::parse(m.data);
      long n = 0;
      if (frame.is_number())
        n = frame.get<long>();
      else if (frame.value("method", "") == "live")
        n = std::stol(frame["params"]["streamId"].get<std::string>());
      else
        continue;
      c.notice_at.store(Clock::now().time_since_epoch().count());
      c.last_notice.store(n);
    }
  } catch (const std::exception&) {
  }
}

// The mean time, in microseconds, from `emit(n)` until every client has seen n.
template <class Emit>
double fan_out_us(std::vector<std::unique_ptr<Client>>& clients, Emit emit) {
  for (auto& c : clients) asio::co_spawn(c->socket.executor(), listen(*c), asio::detached);
  double total = 0;
  for (long n = 0; n < kNotices; ++n) {
    auto start = Clock::now();
    emit(n);
    Clock::rep latest = 0;
    for (auto& c : clients) {
      while (c->last_notice.load() < n) std::this_thread::yield();
      latest = std::max(latest, c->notice_at.load());
    }
    total += std::chrono::duration<double, std::micro>(Clock::duration(latest) -
                                                       start.time_since_epoch())
                 .count();
  }
  return total / kNotices;
}

std::vector<std::unique_ptr<Client>> connect_all(Runtime& rt, const std::string& url,
                                                 const ws::TlsContext& tls, int n) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Client>();
    c->socket = asio::co_spawn(rt.io, ws::connect(rt.io.get_executor(), url, tls),
                               asio::use_future)
                    .get();
    clients.push_back(std::move(c));
  }
  return clients;
}

asio::awaitable<std::string> ask(ws::Socket s, std::string text) {
  co_await s.send_text(std::move(text));
  co_return (co_await s.receive()).data;
}

std::string ask_on(Client& c, std::string text) {
  return asio::co_spawn(c.socket.executor(), ask(c.socket, std::move(text)), asio::use_future)
      .get();
}

// Pairs every client (each with the token of the moment), then subscribes them all to the
// notices: no pairing's event reaches a client afterwards.
void log_in(Core& core, std::vector<std::unique_ptr<Client>>& clients) {
  for (auto& c : clients) {
    Json pair = {{"id", 1},
                 {"method", "auth.pair"},
                 {"params", {{"token", core.state()->pairing_token}, {"deviceName", "bench"}}}};
    ask_on(*c, pair.dump());
  }
  for (auto& c : clients) ask_on(*c, R"({"id":2,"method":"session.hello","params":{}})");
}

}  // namespace

int main(int argc, char** argv) {
  int max_clients = argc > 1 ? std::atoi(argv[1]) : 100;
  auto dir = std::filesystem::temp_directory_path() /
             ("pelko-rpc-bench-" + std::to_string(::getpid()));
  Core core = Core::create(dir, 0);
  core.inner().local.models.clear();  // the server's start brings up no local model
  ws::TlsContext server_tls = core.inner().tls_config;
  auto client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client_tls->set_verify_mode(asio::ssl::verify_none);

  Runtime servers(4), clients_rt(4);
  std::promise<std::uint16_t> bound;
  server::ServeOptions options;
  options.address = "127.0.0.1";
  options.on_bound = [&](std::uint16_t p) { bound.set_value(p); };
  asio::co_spawn(servers.io, server::serve(core, options), asio::detached);
  std::string rpc_url = "wss://127.0.0.1:" + std::to_string(bound.get_future().get()) + "/";
  ws::Listener echo_listener = ws::Listener::bind(servers.io.get_executor(), "127.0.0.1", 0);
  std::string echo_url = "wss://127.0.0.1:" + std::to_string(echo_listener.port()) + "/";
  asio::co_spawn(servers.io, echo_server(echo_listener, server_tls), asio::detached);

  std::printf("%8s %14s %14s %7s %14s %14s %7s\n", "clients", "rpc req/s", "echo req/s", "ratio",
              "rpc fan-out", "echo fan-out", "ratio");
  const std::string ping = R"({"id":1,"method":"ping"})";
  for (int n : {1, 10, 100}) {
    if (n > max_clients) break;
    auto rpc = connect_all(clients_rt, rpc_url, client_tls, n);
    log_in(core, rpc);
    auto echo = connect_all(clients_rt, echo_url, client_tls, n);

    double rpc_rate = requests_per_second(rpc, ping);
    double echo_rate = requests_per_second(echo, ping);
    double rpc_us = fan_out_us(rpc, [&](long k) {
      core.send_live(live::ChatDelta{"w", "chef", "Chef", std::to_string(k), "bench"});
    });
    double echo_us = fan_out_us(echo, [&](long k) {
      // One write at a time per socket: each send is through before the next round.
      std::vector<std::future<void>> sent;
      for (auto& c : echo)
        sent.push_back(asio::co_spawn(c->socket.executor(), c->socket.send_text(std::to_string(k)),
                                      asio::use_future));
      for (auto& f : sent) f.get();
    });
    std::printf("%8d %14.0f %14.0f %7.2f %12.0fus %12.0fus %7.2f\n", n, rpc_rate, echo_rate,
                rpc_rate / echo_rate, rpc_us, echo_us, rpc_us / echo_us);
    for (auto* group : {&rpc, &echo})
      for (auto& c : *group) c->socket.abort();
  }
  std::filesystem::remove_all(dir);
  // _Exit drops what stdio still buffers, which is the whole table when it goes to a pipe.
  std::fflush(stdout);
  std::_Exit(0);  // the servers never stop: leave without winding them down
}
