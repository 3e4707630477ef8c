/*
 * Carries commands from the page to the shell and their answers back. The page script numbers each
 * request and posts it to its own window; the relay script hands the text to the native message
 * handler and posts the reply back under the same number, which settles the waiting promise. On
 * the native side read_request admits or refuses the text, and result_reply and error_reply build
 * the two reply shapes the page script can parse. Listeners records event subscriptions by the ids
 * the page script hands out.
 */
#include "desktop/bridge.hpp"

#include <openssl/crypto.h>

#include "core/base/ids.hpp"
#include "desktop/context.hpp"

namespace pelko::bridge {

namespace {

// Replies and events reach the page by window messages that the page posts to itself:
// messages from frames (e.source) or from other origins are never taken.
constexpr const char* kPageScript = R"JS((() => {
  const key = __KEY__;
  const pending = new Map();
  const listeners = new Map();
  let nextRequest = 1;
  let nextListener = 1;

  window.addEventListener('message', (e) => {
    const m = e.data;
    if (e.source !== window || e.origin !== location.origin) return;
    if (!m || typeof m !== 'object' || m.pelkoShell !== 'reply') return;
    const waiting = pending.get(m.id);
    if (!waiting) return;
    pending.delete(m.id);
    let reply;
    try { reply = JSON.parse(m.reply); } catch (_) { reply = null; }
    if (reply && typeof reply === 'object' && 'result' in reply) waiting.resolve(reply.result);
    else waiting.reject(reply && typeof reply.error === 'string' ? reply.error : 'réponse illisible');
  });

  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify({ key, cmd: String(cmd), args }); } catch (err) { reject(String(err)); return; }
    const id = nextRequest++;
    pending.set(id, { resolve, reject });
    window.postMessage({ pelkoShell: 'invoke', id, text }, '*');
  });

  const emit = (event, payloadText) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const handler of [...handlers.values()]) {
      try { handler({ event, payload }); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, '__pelkoShellEmit', { value: emit });

  const listen = async (event, handler) => {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    const handlers = listeners.get(event);
    handlers.set(id, handler);
    try {
      await invoke('plugin:events|listen', { event, handler: id });
    } catch (err) {
      handlers.delete(id);
      throw err;
    }
    return () => {
      handlers.delete(id);
      invoke('plugin:events|unlisten', { event, eventId: id }).catch(() => {});
    };
  };

  const shell = {
    core: Object.freeze({
      invoke,
      convertFileSrc: (path, scheme = 'asset') => scheme + '://localhost/' + encodeURIComponent(path),
    }),
    event: Object.freeze({ listen }),
    dialog: Object.freeze({ open: (options = {}) => invoke('plugin:file-dialog|open', { options }) }),
    window: Object.freeze({
      setTitle: (title) => invoke('plugin:windows|set_title', { label: 'main', value: String(title) }),
    }),
  };
  Object.defineProperty(window, 'PelkoShell', { value: Object.freeze(shell), enumerable: true });
})();
)JS";

// Both directions share the window's message event, so the pelkoShell tag keeps them apart: the
// relay takes "invoke" and ignores the "reply" messages it posts itself. A rejected handler
// promise is turned into an error object in JSON, so the page's promise is settled in that case
// too.
constexpr const char* kRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.pelko;
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (e.source !== window || e.origin !== location.origin) return;
    if (!m || typeof m !== 'object' || m.pelkoShell !== 'invoke' || typeof m.text !== 'string') return;
    const id = m.id;
    const back = (reply) => window.postMessage({ pelkoShell: 'reply', id, reply }, '*');
    handler.postMessage(m.text).then(back, (err) => back(JSON.stringify({ error: String(err) })));
  });
})();
)JS";

}  // namespace

std::string page_script(std::string_view key) {
  std::string out = kPageScript;
  // The 7 is the length of the placeholder. Writing the key as JSON supplies the quotes and
  // escapes that make it a valid JavaScript string literal.
  out.replace(out.find("__KEY__"), 7, json::compact(Json(std::string(key))));
  return out;
}

std::string relay_script() { return kRelayScript; }

std::string new_key() { return random_hex(32); }

// Every failure gives the same empty result, so the caller cannot tell a malformed message from a
// wrong key. Members other than the three are ignored.
std::optional<Request> read_request(std::string_view text, std::string_view key) {
  auto message = json::parse_lenient(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto k = message->find("key");
  auto cmd = message->find("cmd");
  auto args = message->find("args");
  if (k == message->end() || !k->is_string() || cmd == message->end() || !cmd->is_string() ||
      args == message->end() || !args->is_object())
    return std::nullopt;
  // Taking the string by reference relies on the is_string check above; it would throw on another
  // type.
  const auto& given = k->get_ref<const std::string&>();
  // The lengths must match first, because CRYPTO_memcmp reads key.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ. An empty key refuses every request
  // instead of matching an empty one.
  if (given.size() != key.size() || key.empty() ||
      CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0)
    return std::nullopt;
  return Request{cmd->get<std::string>(), *args};
}

bool on_app_origin(std::string_view uri) {
  // The slash after the origin is required, so a longer host name that merely begins with the same
  // letters is refused, as is the bare origin without a path.
  return uri.starts_with(kAppOrigin) && uri.substr(std::string_view(kAppOrigin).size()).starts_with('/');
}

// The text is spliced in unparsed and must already be valid JSON: "[1,2]" becomes
// {"result":[1,2]}. With anything else the page's parse fails and its promise is rejected.
std::string result_reply(std::string_view json_text) {
  return "{\"result\":" + std::string(json_text) + "}";
}

// Unlike a result, the text is plain and goes through the serializer, which escapes quotes and
// line breaks.
std::string error_reply(std::string_view text) {
  return json::compact(Json{{"error", std::string(text)}});
}

// Ids are kept in a set, so registering the same one twice counts once and a single unlisten
// removes it.
void Listeners::listen(const std::string& event, long long id) { by_event_[event].insert(id); }

void Listeners::unlisten(const std::string& event, long long id) {
  auto it = by_event_.find(event);
  if (it == by_event_.end()) return;
  it->second.erase(id);
  // listening() only tests whether the event has an entry, so an emptied set must go. With ids 1
  // and 2 registered, removing 1 keeps the event alive and removing 2 drops it.
  if (it->second.empty()) by_event_.erase(it);
}

bool Listeners::listening(const std::string& event) const { return by_event_.contains(event); }

}  // namespace pelko::bridge
