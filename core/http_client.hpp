// The application's outgoing HTTP (the skills server, model downloads, the update feed): one
// exchange per call, made with libcurl, the only file that uses it.
//
// Only what the caller gives is sent, besides what the protocol itself needs (Host,
// Content-Length): no default Accept, no form Content-Type, no "Expect: 100-continue". https
// is verified against the system's CA store, or against the bundle SSL_CERT_FILE names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/error.hpp"

namespace pelko::http_client {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of that header, names compared without regard to ASCII case; nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};  // http:// or https:// only
  Headers headers{};
  std::optional<std::string> body{};  // sent as is, with its length
};

// The head of the final answer (redirects that were followed are not shown).
struct Head {
  int status = 0;
  // The server's phrase, or the standard one when the protocol carries none (HTTP/2).
  std::string reason{};
  Headers headers{};  // in the order received, names as the server wrote them

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // Content-Length, when it is given and readable.
  std::optional<std::uint64_t> content_length() const;
};

struct Response : Head {
  std::string body{};  // empty when a sink took it or the caller stopped at the head
};

// At least `bytes_per_second` on average over every `period`, else the transfer fails.
struct LowSpeed {
  std::uint64_t bytes_per_second = 1;
  std::chrono::seconds period{30};
};

// Stops an exchange from another thread at once, wherever it is (connecting, waiting for the
// head, in the body): a silent connection never calls the sink, so a stop that waited for it
// could wait for ever. The exchange then fails as cancelled ("transfert annulé").
class Abort {
 public:
  void abort();
  bool aborted() const;

 private:
  friend class Running;
  mutable std::mutex mutex_;
  bool aborted_ = false;
  void* waiting_ = nullptr;  // the transfer to wake, while one runs
};

struct Options {
  // Connecting, TLS handshake included. None: only the total bounds it.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // The whole exchange, redirects and the complete body included. None: no limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
  std::optional<LowSpeed> low_speed{};
  // No byte of the answer, head or body, for this long fails the exchange ("aucun octet reçu
  // pendant {} s"). None: a silent server is waited for as long as the other limits allow.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  std::shared_ptr<Abort> abort{};
  // 0: a 3xx is returned as it is. Redirects never go from https to http, and the
  // authorization and cookie headers are not sent to another origin.
  unsigned max_redirects = 0;
  // A longer body fails the exchange.
  std::optional<std::uint64_t> max_body{};
  // Called once the final head has come; false stops there without reading the body, and
  // the response holds the head alone.
  std::function<bool(const Head&)> on_head{};
  // Takes the body chunk by chunk in place of Response::body; false cancels the exchange.
  std::function<bool(std::string_view chunk)> sink{};
  // After each chunk: body bytes so far, and the Content-Length when known.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress{};
};

// A failure of the transport (address, connection, TLS, time-out, broken body, a refused
// redirect, a cancel). The message names the request ("GET https://..."); the cause is
// libcurl's text, or this client's own for what it refused itself.
class TransportError : public Error {
 public:
  TransportError(std::string request, std::string cause, bool answered, bool cancelled);
  // The final head had arrived: it was the body that failed.
  bool answered() const { return answered_; }
  // The sink or the Abort asked for the stop.
  bool cancelled() const { return cancelled_; }

 private:
  bool answered_;
  bool cancelled_;
};

// The standard reason phrase of a status code ("Not Found" for 404); empty for unknown codes.
std::string_view reason_phrase(int status);

// One exchange, blocking the calling thread until it ends: keep it off the async runtime's
// threads. The callbacks run on the calling thread. Any status is an answer; only transport
// failures throw (TransportError).
Response perform(const Request& request, const Options& options = {});

// `perform` on a thread of its own, so that a long download never holds up a short request.
// A caller that stops waiting (a time-out, a lost race) leaves the exchange to run to its end,
// its result dropped: the callbacks run on that thread and must own what they touch.
async::awaitable<Response> fetch(Request request, Options options = {});

}  // namespace pelko::http_client
