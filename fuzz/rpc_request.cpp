// One text a client sends on the RPC door (directly, or relayed): read as a request by the
// request gate of a session that has not logged in, as a fresh connection's is, and its
// params read into every parameter record of the method table.
#include <stdlib.h>

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/server.hpp"
#include "core/server_params.hpp"
#include "fuzz/fuzz.hpp"
#include "proto/rpc.hpp"

using namespace pelko;

namespace {

Core& core() {
  static Core c = Core::create(fuzz::scratch() / "config", 7777);
  return c;
}

void gate(std::string text) {
  boost::asio::io_context io;
  server::Session session;
  async::Channel<std::string> out;
  boost::asio::co_spawn(io, server::handle_text(core(), session, out.sender(), std::move(text)),
                        boost::asio::detached);
  io.run();
  session.close();
}

template <class... Records>
void read_records(const Json& params) {
  auto one = [&]<class T>() {
    try {
      server::params<T>(params);
    } catch (const proto::RpcError&) {
      // -32602 with the reader's message.
    }
  };
  (one.template operator()<Records>(), ...);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Nothing a request sets off may start the real agent CLI or read the user's files.
  ::setenv("HOME", (fuzz::scratch() / "home").c_str(), 1);
  ::setenv("PELKO_CLAUDE_BIN", "/bin/false", 1);
  core();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::bytes(data, size));
  gate(text);
  proto::Request request;
  try {
    request = proto::read_request(text);
  } catch (const std::exception&) {
    return 0;  // answered with -32700
  }
  using namespace server;
  read_records<PairParams, LoginParams, HelloParams, AskParams, AgentUpdateParams, HireParams,
               UploadParams, UiFetchParams, UiParams, ApprovalParams, PolicyParams, RenameParams,
               PcNameParams, LanguageParams, CompleteParams, ModelParams, WorkspaceParams,
               PointParams, SkillParams, AgentParams>(request.params);
  return 0;
}
