/*
 * Serves a small part of HTTP/1.1 on the loopback address and answers message requests from queues
 * of scripted replies. An accepting thread starts one thread per connection; that thread reads one
 * request, picks a reply, records the request and writes the answer, streamed or whole. One mutex
 * guards the scripts, the records and the id counters, and a condition variable tells waiting
 * tests of each new record. An eventfd that is written once and never read wakes the threads that
 * poll it when the server is destroyed. The functions at the end read request bodies for the
 * tests.
 */
#include "support/fake_model_api.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace pelko::test {

namespace {

// Checked before each further read, so the buffer can pass this limit by at most one chunk of 16
// KiB.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr const char* kStockText = "(the fake model API has no reply scripted for this request)";

// ---- replies as model API events ----

// Cuts `text` into at most `pieces` parts of about the same size, never inside a UTF-8
// sequence; no part is empty.
std::vector<std::string> split_utf8(const std::string& text, std::size_t pieces) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  // Never more pieces than bytes, and at least one, so asking for 0 pieces yields the whole text
  // as one part.
  pieces = std::clamp<std::size_t>(pieces, 1, text.size());
  std::size_t start = 0;
  for (std::size_t i = 1; i <= pieces && start < text.size(); ++i) {
    // The cut is placed by proportion, then moved right past UTF-8 continuation bytes. For "aéb"
    // (4 bytes) in 2 pieces, the first cut falls on byte 2, inside the é, and moves to 3, giving
    // "aé" and "b".
    std::size_t end = i == pieces ? text.size() : text.size() * i / pieces;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    // A cut that moved right can reach or pass the next ones, which then add nothing. So a text
    // may give fewer parts than asked for: "é" in 2 pieces gives one.
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = std::max(start, end);
  }
  return parts;
}

// The event name is taken from the data's own type, so the two cannot disagree; data without a
// type throws. The blank line ends the event.
std::string sse(const Json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data.at("type").get<std::string>(), data.dump());
}

Json usage(int output_tokens) {
  return {{"input_tokens", 10},
          {"output_tokens", output_tokens},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0}};
}

Json full_block(const ReplyBlock& b) {
  if (b.type == ReplyBlock::Type::Text) return {{"type", "text"}, {"text", b.text}};
  return {{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.input}};
}

// The message as it stands before any content: no blocks and no stop reason. The streamed form
// sends it like this in message_start, while whole_message fills the gaps in.
Json message_head(const std::string& id, const std::string& model) {
  return {{"id", id},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", Json::array()},
          {"stop_reason", nullptr},
          {"stop_sequence", nullptr},
          {"usage", usage(1)}};
}

// The events of one streamed reply, each as one server-sent event.
std::vector<std::string> stream_events(const ModelReply& reply, const std::string& id,
                                       const std::string& model) {
  std::vector<std::string> events;
  events.push_back(sse({{"type", "message_start"}, {"message", message_head(id, model)}}));
  // Ties the start, delta and stop events of one block together; it is the block's position in the
  // reply, from 0.
  int index = 0;
  for (const auto& b : reply.blocks()) {
    // A block opens empty, with "" or {}, because its content follows in the deltas.
    Json start =
        b.type == ReplyBlock::Type::Text
            ? Json{{"type", "text"}, {"text", ""}}
            : Json{{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", Json::object()}};
    events.push_back(
        sse({{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
    bool text = b.type == ReplyBlock::Type::Text;
    // A tool's input is cut as text, without regard to JSON syntax, so the client must join the
    // deltas before parsing. {"a":1} has 7 bytes and is cut at 2 and 4, into {" and a" and :1}. An
    // empty text gives no delta, just start and stop.
    for (const auto& part : split_utf8(text ? b.text : b.input.dump(), text ? b.pieces : 3)) {
      Json delta = text ? Json{{"type", "text_delta"}, {"text", part}}
                        : Json{{"type", "input_json_delta"}, {"partial_json", part}};
      events.push_back(sse({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}));
    }
    events.push_back(sse({{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  // The stop reason comes only now, after the blocks, since message_start carried null.
  events.push_back(
      sse({{"type", "message_delta"},
           {"delta", {{"stop_reason", reply.stop_reason()}, {"stop_sequence", nullptr}}},
           {"usage", {{"output_tokens", 5}}}}));
  events.push_back(sse({{"type", "message_stop"}}));
  return events;
}

// The same reply as one JSON message, for a request without "stream".
Json whole_message(const ModelReply& reply, const std::string& id, const std::string& model) {
  Json m = message_head(id, model);
  for (const auto& b : reply.blocks()) m["content"].push_back(full_block(b));
  // Overwrites the null stop reason and the starting usage that message_head put in.
  m["stop_reason"] = reply.stop_reason();
  m["usage"] = usage(5);
  return m;
}

// ---- HTTP ----

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Blocking reads and writes on one connection, given up once the server stops.
class Connection {
 public:
  // Takes ownership of fd, which the destructor closes, but only borrows wake_fd, which the server
  // shares among its threads.
  Connection(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~Connection() { ::close(fd_); }

  // More bytes into `buffer`; false at the end of the stream, an error or the server's stop.
  bool read_more(std::string& buffer) {
    // Waits without a time limit on both the client and the stop signal. The stop is tested first,
    // so it wins even when client data is ready too.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      break;
    }
    char chunk[16 * 1024];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means the client closed its side, a negative result an error; callers treat both as the
    // end.
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Returns once the client has closed the connection or the server stops; what the client
  // still sends is dropped.
  void wait_closed() {
    std::string ignored;
    while (read_more(ignored)) ignored.clear();
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the test process by default. A send may take just part of the bytes, so the loop drops
      // what was taken and sends the rest.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  int wake_fd_;
};

// Reads one request: request line, headers and a Content-Length body. Nullopt when the
// connection ends first; a request that cannot be read comes back with an empty method.
std::optional<RecordedRequest> read_request(Connection& conn) {
  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // The head grew too long or the connection ended before the blank line. With nothing received
    // there is no request to report; otherwise the bytes are kept as the body and the empty method
    // leads to a 400 answer.
    if (buffer.size() > kMaxHead || !conn.read_more(buffer)) {
      if (buffer.empty()) return std::nullopt;
      return RecordedRequest{.body = buffer};
    }
  }
  RecordedRequest r;
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // If there is no first space, the search starts at npos and finds nothing either, so one test
  // below covers both. "POST /v1/messages?x=1 HTTP/1.1" gives the method POST and the target
  // /v1/messages?x=1.
  auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
    return RecordedRequest{.body = buffer};
  r.method = request_line.substr(0, sp1);
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head was cut before its final blank line, so its last line has no CRLF. That is why npos
  // here, and in the loop below, means that nothing follows.
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      r.headers[lower(std::string(trim(line.substr(0, colon))))] = trim(line.substr(colon + 1));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
  }
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    try {
      // std::stoul throws on text that is not a number or is too large; the emptied method then
      // makes serve answer 400.
      length = std::stoul(it->second);
    } catch (const std::exception&) {
      r.method.clear();
    }
  } else if (r.headers.contains("transfer-encoding")) {
    r.method.clear();  // chunked bodies are not read: the request shows as unknown
  }
  // Drops the head and its 4-byte terminator. What remains is the part of the body that arrived
  // along with the head, so the loop below asks only for the rest.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < length && conn.read_more(buffer)) {
  }
  // Shorter than length if the connection ended early; bytes beyond length are left out.
  r.body = buffer.substr(0, length);
  return r;
}

std::string response_head(int status, std::string_view reason, std::string_view type,
                          std::optional<std::size_t> length) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", status, reason, type);
  // Without a length, the client knows the body's end by the connection closing, as announced
  // below. Event streams are sent that way.
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  return head + "request-id: req_fake\r\nConnection: close\r\n\r\n";
}

std::string json_response(int status, std::string_view reason, const Json& body) {
  std::string text = body.dump();
  return response_head(status, reason, "application/json", text.size()) + text;
}

Json error_body(std::string_view type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Without a query, find returns npos and substr keeps the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

// ---- ModelReply ----

ModelReply ModelReply::text(std::string text, std::size_t pieces) {
  ModelReply r;
  r.then_text(std::move(text), pieces);
  return r;
}

ModelReply ModelReply::tool_use(std::string name, Json input, std::string id) {
  ModelReply r;
  r.then_tool_use(std::move(name), std::move(input), std::move(id));
  return r;
}

ModelReply ModelReply::held() {
  ModelReply r;
  r.held_ = true;
  return r;
}

ModelReply& ModelReply::then_text(std::string text, std::size_t pieces) {
  blocks_.push_back({.type = ReplyBlock::Type::Text, .text = std::move(text), .pieces = pieces});
  return *this;
}

ModelReply& ModelReply::then_tool_use(std::string name, Json input, std::string id) {
  blocks_.push_back({.type = ReplyBlock::Type::ToolUse,
                     .name = std::move(name),
                     .input = std::move(input),
                     .id = std::move(id)});
  return *this;
}

std::string ModelReply::stop_reason() const {
  // One tool call anywhere among the blocks decides it, even if text comes after. A reply without
  // blocks counts as an ended turn.
  bool tool = std::any_of(blocks_.begin(), blocks_.end(),
                          [](const ReplyBlock& b) { return b.type == ReplyBlock::Type::ToolUse; });
  return tool ? "tool_use" : "end_turn";
}

Json RecordedRequest::json() const {
  // Parsing without exceptions lets a malformed body through as a value that is not an object,
  // which the readers below and serve test for before looking inside.
  return Json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// ---- FakeModelApi ----

FakeModelApi::FakeModelApi(std::vector<ModelReply> script) : script_(script.begin(), script.end()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || wake_fd_ < 0)
    throw std::runtime_error(fmt::format("fake model API: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel picks a free port and getsockname reads back which one.
  // Servers running side by side therefore do not compete for a fixed port.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(fmt::format("fake model API: listen: {}", std::strerror(errno)));
  port_ = ntohs(addr.sin_port);
  // Started last, since the new thread uses the descriptors set above right away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeModelApi::~FakeModelApi() {
  // An eventfd takes 8-byte integers. Nobody reads the value back, so the descriptor stays
  // readable and each polling thread sees it, however many there are. The acceptor must be joined
  // before the list of connection threads is walked, and the descriptors closed only after those
  // threads have ended.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  for (auto& t : connections_) t.join();  // the acceptor, which adds to them, has ended
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void FakeModelApi::push(ModelReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeModelApi::push_for(const std::string& marker, ModelReply reply) {
  std::lock_guard lock(mutex_);
  // A linear search through a vector keeps the markers in the order they were first given, which
  // decides which one wins when a system prompt contains several.
  auto it = std::find_if(scripts_for_.begin(), scripts_for_.end(),
                         [&](const auto& s) { return s.first == marker; });
  if (it == scripts_for_.end()) it = scripts_for_.insert(it, {marker, {}});
  it->second.push_back(std::move(reply));
}

std::vector<Json> FakeModelApi::messages_for(const std::string& marker) const {
  std::vector<Json> out;
  // messages() returns fresh copies, so the matching bodies can be moved out without touching the
  // records.
  for (Json& body : messages())
    if (system_text(body).find(marker) != std::string::npos) out.push_back(std::move(body));
  return out;
}

std::string FakeModelApi::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<RecordedRequest> FakeModelApi::requests() const {
  // Returns a copy made under the lock, so callers can go through it while further requests
  // arrive.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Json> FakeModelApi::messages() const {
  std::vector<Json> out;
  for (const auto& r : requests())
    if (r.kind == RecordedRequest::Kind::Message || r.kind == RecordedRequest::Kind::Unscripted)
      out.push_back(r.json());
  return out;
}

std::vector<RecordedRequest> FakeModelApi::unexpected() const {
  std::vector<RecordedRequest> out;
  for (const auto& r : requests())
    if (r.kind == RecordedRequest::Kind::Unscripted || r.kind == RecordedRequest::Kind::Unknown)
      out.push_back(r);
  return out;
}

bool FakeModelApi::wait_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate also runs before the first wait, so a count already reached returns at once.
  // Held requests count too, because serve records them before it starts to hold them.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(requests_.begin(), requests_.end(), [](const RecordedRequest& r) {
                 return r.kind == RecordedRequest::Kind::Message ||
                        r.kind == RecordedRequest::Kind::Unscripted;
               })) >= count;
  });
}

void FakeModelApi::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void FakeModelApi::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The client may have gone between poll and accept; that costs one connection, not the server.
    if (fd < 0) continue;
    // Each event is a small write of its own. Without this option the kernel could hold one back
    // until earlier data is acknowledged.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    // The new thread may need the same mutex in serve, but it is held here only while the thread
    // is added to the list.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request per connection: every answer closes it, which the CLI's client handles.
void FakeModelApi::serve(int fd) {
  // Owns the descriptor from here on, so every return below closes the connection, which is also
  // what ends a streamed answer.
  Connection conn(fd, wake_fd_);
  auto request = read_request(conn);
  if (!request) return;
  RecordedRequest& r = *request;
  std::string path = path_of(r.target);

  // The kind stays Unknown in this branch and in the final 404 branch; both go on to the record at
  // the end.
  if (r.method.empty()) {
    conn.write_all(json_response(400, "Bad Request",
                                 error_body("invalid_request_error", "unreadable request")));
  } else if (r.method == "POST" && path == "/v1/messages/count_tokens") {
    r.kind = RecordedRequest::Kind::CountTokens;
    conn.write_all(json_response(200, "OK", {{"input_tokens", 10}}));
  } else if (r.method == "POST" && path == "/v1/messages") {
    Json body = r.json();
    std::string system = system_text(body);
    std::optional<ModelReply> reply;
    std::string id;
    {
      // Choosing the script, taking its first reply and numbering the ids form one step under the
      // lock, so simultaneous requests cannot get the same reply or id.
      std::lock_guard lock(mutex_);
      std::deque<ModelReply>* script = &script_;
      for (auto& [marker, replies] : scripts_for_)
        if (system.find(marker) != std::string::npos) {
          // The choice is final even when this marker's queue is empty: the request then gets the
          // stock text, not a reply from the common script.
          script = &replies;
          break;
        }
      if (!script->empty()) {
        reply = std::move(script->front());
        script->pop_front();
        // Ids given by the test are kept; empty ones are numbered across the whole server, so
        // toolu_fake_1 is followed by toolu_fake_2 even in another conversation.
        for (auto& b : reply->blocks())
          if (b.type == ReplyBlock::Type::ToolUse && b.id.empty())
            b.id = fmt::format("toolu_fake_{}", ++tool_count_);
      }
      id = fmt::format("msg_fake_{}", ++message_count_);
    }
    r.kind = reply ? RecordedRequest::Kind::Message : RecordedRequest::Kind::Unscripted;
    if (!reply) reply = ModelReply::text(kStockText, 1);
    std::string model = body.is_object() ? body.value("model", "fake-model") : "fake-model";
    // Recorded before answering, so a test that sees the answer also sees the request.
    record(r);
    if (reply->is_held()) {
      // Nothing is written, not even a response head. The thread stays here until the client gives
      // up or the server stops.
      conn.wait_closed();
      return;
    }
    if (body.is_object() && body.value("stream", false)) {
      // A failed write means that the client is gone, so the remaining events are not built or
      // sent.
      if (!conn.write_all(response_head(200, "OK", "text/event-stream", std::nullopt))) return;
      for (const auto& event : stream_events(*reply, id, model))
        if (!conn.write_all(event)) return;
    } else {
      conn.write_all(json_response(200, "OK", whole_message(*reply, id, model)));
    }
    return;
  } else {
    conn.write_all(json_response(
        404, "Not Found",
        error_body("not_found_error",
                   fmt::format("the fake model API does not serve {} {}", r.method, path))));
  }
  // Reached by every request except those for messages, which returned above. These are recorded
  // after their answer was written, so a client can have the answer shortly before the record
  // appears.
  record(std::move(r));
}

// ---- request readers ----

std::string system_text(const Json& body) {
  // The API allows the system prompt as a plain string or as a list of blocks. Blocks of other
  // types are skipped, and a body without a prompt gives "".
  if (!body.is_object() || !body.contains("system")) return "";
  const Json& system = body["system"];
  if (system.is_string()) return system.get<std::string>();
  std::string out;
  for (const auto& block : system)
    if (block.is_object() && block.value("type", "") == "text") {
      if (!out.empty()) out += "\n";
      out += block.value("text", "");
    }
  return out;
}

std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> names;
  if (body.is_object() && body.contains("tools"))
    for (const auto& tool : body["tools"])
      if (tool.is_object() && tool.contains("name")) names.push_back(tool.value("name", ""));
  return names;
}

std::vector<Json> tool_results(const Json& body) {
  std::vector<Json> results;
  if (!body.is_object() || !body.contains("messages")) return results;
  for (const auto& message : body["messages"]) {
    // Content given as a plain string cannot hold result blocks, so such messages are passed over.
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array())
      continue;
    for (const auto& block : message["content"])
      if (block.is_object() && block.value("type", "") == "tool_result") results.push_back(block);
  }
  return results;
}

std::string tool_result_text(const Json& block) {
  if (!block.is_object() || !block.contains("content")) return "";
  const Json& content = block["content"];
  if (content.is_string()) return content.get<std::string>();
  // Text parts are joined with nothing between them, unlike in system_text, which puts a line feed
  // between blocks.
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

}  // namespace pelko::test
