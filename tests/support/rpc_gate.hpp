// Test support: one client's session at the request gate over the agents rig, in-process:
// the texts it sends, the replies it gets and the notifications queued for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "support/agents_fixture.hpp"

namespace pelko::test {

struct Gate : AgentsRig {
  using AgentsRig::AgentsRig;
  ~Gate() {
    session.close();
    stop_sessions();
  }

  server::Session session;
  async::Channel<std::string> queue;
  // How long a request may take before the test fails with "the task hung".
  std::chrono::seconds patience{30};

  // The reply text to `text`, or "no reply".
  std::string send(const std::string& text) {
    auto reply = run_on(io, server::handle_text(core, session, queue.sender(), text), patience);
    return reply.value_or("no reply");
  }
  Json call(const std::string& method, const Json& params = nullptr) {
    Json request = {{"id", 1}, {"method", method}};
    if (!params.is_null()) request["params"] = params;
    return Json::parse(send(request.dump()));
  }
  Json result(const std::string& method, const Json& params = nullptr) {
    Json reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"];
  }
  // The reply's "error" member, or null when the call succeeded.
  Json failure(const std::string& method, const Json& params = nullptr) {
    Json reply = call(method, params);
    return reply.contains("error") ? reply["error"] : Json(nullptr);
  }
  std::string token() const { return core.state()->pairing_token; }
  Json pair(const std::string& name = "Téléphone") {
    return result("auth.pair", {{"token", token()}, {"deviceName", name}});
  }
  // The notification texts queued so far.
  std::vector<Json> queued() {
    std::vector<Json> out;
    while (auto text = queue.try_recv()) out.push_back(Json::parse(*text));
    return out;
  }
};

// The "error" member of an error reply.
inline Json error(std::int64_t code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

}  // namespace pelko::test
