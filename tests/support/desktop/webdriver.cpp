/*
 * Speaks the WebDriver protocol over HTTP to a WebKitWebDriver child, which in turn starts and
 * steers the application. The constructor waits for the driver to answer, start_app() stores the
 * session id, and page actions go through in_session() under that id until end_app() drops it. All
 * of them end in request(), which turns a transport error or a refusal into an exception holding
 * the driver's text. on_element() relies on that text to recognise a stale element.
 */
#include "support/desktop/webdriver.hpp"

#include <curl/curl.h>

#include <stdexcept>

namespace pelko::test {

using nlohmann::json;

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Returning less than was offered would make curl abort the transfer.
  return size * count;
}

// An element reference is an object with one member, under the standard's own key.
std::string element_id(const json& reference) { return reference.begin().value(); }

}  // namespace

WebDriver::WebDriver(const DesktopSession& desktop, const Env& extra) : port_(free_port()) {
  Env env = desktop.env();
  env.insert(env.end(), extra.begin(), extra.end());
  driver_ = std::make_unique<Child>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=local"},
      env, desktop.root() / "driver.log");
  // Until the driver listens, request() throws on the refused connection, which here only means to
  // try again.
  bool up = eventually([&] {
    try {
      request("GET", "/status");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (!up) throw std::runtime_error("WebKitWebDriver did not answer");
}

WebDriver::~WebDriver() {
  if (!session_.empty()) {
    // An exception must not leave a destructor. driver_ is still alive at this point, since
    // members are destroyed after this body, so the driver can still end the session.
    try {
      end_app();
    } catch (const std::exception&) {
    }
  }
}

json WebDriver::request(const std::string& method, const std::string& path, const json* body) {
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // curl keeps only a pointer to the body, so this string has to live until the transfer is over.
  std::string sent = body ? body->dump() : "";
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Proxy settings in the tester's environment must not catch these loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error(method + " " + path + ": " + curl_easy_strerror(rc));
  // Parsing without exceptions lets an unreadable answer be reported below with its raw text.
  json answer = json::parse(received, nullptr, false);
  if (status != 200 || answer.is_discarded())
    throw std::runtime_error(method + " " + path + " → " + std::to_string(status) + ": " + received);
  // WebDriver wraps its results in a "value" member; an answer without one yields null.
  return answer.value("value", json());
}

void WebDriver::start_app(const std::vector<std::string>& args) {
  json argv = json::array({"--automation"});
  for (const auto& a : args) argv.push_back(a);
  // The driver launches the binary itself, so the arguments travel as capabilities and the
  // environment is the one the driver was started with.
  json body = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", PELKO_EXE}, {"args", argv}}}}}}}};
  session_ = request("POST", "/session", &body).at("sessionId").get<std::string>();
}

json WebDriver::in_session(const std::string& path, const json& body) {
  return request("POST", "/session/" + session_ + path, &body);
}

json WebDriver::execute(const std::string& script, const json& args) {
  return in_session("/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::element(const std::string& css) {
  return in_session("/element", {{"using", "css selector"}, {"value", css}});
}

json WebDriver::on_element(const std::string& css, const std::string& action, const json& body) {
  // The page redraws its lists whole: an element found a moment ago may be gone, and its
  // successor is looked for again.
  for (int attempt = 1;; ++attempt) {
    try {
      // Each attempt looks the element up again, since repeating the action with the old reference
      // would fail the same way.
      return in_session("/element/" + element_id(element(css)) + "/" + action, body);
    } catch (const std::exception& e) {
      // Only staleness is retried, and the fifth failure is passed on. Other refusals, such as no
      // element matching `css`, are thrown at once.
      if (attempt == 5 || std::string(e.what()).find("stale element reference") == std::string::npos) throw;
    }
  }
}

void WebDriver::click(const std::string& css) { on_element(css, "click", json::object()); }

void WebDriver::type(const std::string& css, const std::string& keys) { on_element(css, "value", {{"text", keys}}); }

// The frame is named by the whole element reference, not by the bare id that on_element() puts in
// its path; null stands for the top page.
void WebDriver::enter_frame(const std::string& css) { in_session("/frame", {{"id", element(css)}}); }

void WebDriver::leave_frames() { in_session("/frame", {{"id", nullptr}}); }

void WebDriver::end_app() {
  // The id is given up before the request, so if the driver refuses, the destructor does not try
  // to end the same session again.
  std::string session = std::move(session_);
  session_.clear();
  request("DELETE", "/session/" + session);
}

}  // namespace pelko::test
