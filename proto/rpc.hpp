// The RPC frames shared by the server and its clients: the request a client sends, the three
// texts the server writes (reply, error reply, notification) and the error of a request with
// its codes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace pelko::proto {

// The codes of the server's error replies.
inline constexpr std::int64_t kParseError = -32700;     // the text is not a readable request
inline constexpr std::int64_t kNoSuchMethod = -32601;   // "méthode inconnue : {}"
inline constexpr std::int64_t kInvalidParams = -32602;  // params unreadable, a value refused
inline constexpr std::int64_t kAuthRequired = -32001;   // authentication required or refused
inline constexpr std::int64_t kCannotDo = -32002;       // understood, but cannot be carried out
inline constexpr std::int64_t kInternal = -32603;       // any other failure

// The error of one request. Thrown by the methods; the request gate turns it into the reply.
class RpcError : public std::exception {
 public:
  RpcError(std::int64_t code, std::string message) : code(code), message(std::move(message)) {}
  // Any internal failure: -32603 with its outermost message only (the causes stay out).
  static RpcError from(const std::exception& e);

  const char* what() const noexcept override { return message.c_str(); }

  std::int64_t code;
  std::string message;
};

// One request as a client sends it: an object with "id", "method" and "params" (other keys
// ignored), or an array [id, method, params?].
struct Request {
  std::optional<Json> id;  // absent or null: a notification, carried out and never answered
  std::string method;
  Json params;  // null when absent
};

// Nesting allowed in a request, the request object itself counted.
inline constexpr std::size_t kMaxDepth = 127;

// Reads a request; a text that is not one throws an Error whose message is the reader's
// description followed by " at line {} column {}".
Request read_request(std::string_view text);

// The texts the server sends: compact, with the keys of every object in ascending byte order.
std::string response(const Json& id, Json result);
std::string error_response(const Json& id, const RpcError& error);
std::string notification(std::string_view method, Json params);

}  // namespace pelko::proto
