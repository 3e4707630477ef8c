// A test executable, not a product feature: the RPC server of a core on its own, for checks
// from outside the project with clients of their own.
//
//   rpc_harness --port N [--models FILE] [--server URL TOKEN] [--output-bound BYTES] [FOLDER...]
//
// Builds a core on the default configuration folder (PELKO_CONFIG_DIR picks it), adds each
// folder as a workspace of the account "personal", stores the server of --server (so that its
// relay link links this core to that server as one of the account's PCs), and serves RPC on 127.0.0.1:N (0: the
// system chooses). Nothing else is seeded: no device, token or ticket. Once bound it prints
// two lines on standard output, the port and then the pairing link, and runs until killed.
// PELKO_CLAUDE_BIN and PELKO_GUARD_BIN are honoured as by the application; without
// PELKO_GUARD_BIN the agents' guard is the built `pelko`, which needs no library the sandbox
// hides (this executable links the whole core). Started with the guard switch it runs as
// the guard, like `pelko`. Once bound, the server starts the core's
// watchers as in the application: the projects' onboarding, and the local model of the
// preferences.
//
// --output-bound lowers the most output that may wait for one connection or relay link, so
// that a check of what happens past it needs little data.
//
// The local model's table is the built-in one with every file looked for on a closed loopback
// port (never the model hub), or the table of FILE: a JSON array of rows {"id", "name",
// "url", "file", "size", "noThink"?} that a test points at a stand-in of its own.
//
// Lines on standard input drive what a client cannot reach, each answered with one line:
//   revoke DEVICE_ID   revokes a device as the window does: "true" or "false"
//   receivers          the number of subscriptions to the core's notices (one per forwarder)
//   token              the current pairing token (it changes at each pairing)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/agents.hpp"
#include "core/agents_guard.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/local.hpp"
#include "core/server.hpp"

namespace {

using namespace pelko;

struct Arguments {
  std::uint16_t port = 0;
  std::optional<std::string> models;
  std::optional<SkillsServer> server;
  std::optional<std::size_t> output_bound;
  std::vector<std::string> folders;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: rpc_harness --port N [--models FILE] [--server URL TOKEN] "
                       "[--output-bound BYTES] [FOLDER...]\n");
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  bool has_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long n = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || n > 65535) usage();
      a.port = static_cast<std::uint16_t>(n);
      has_port = true;
    } else if (arg == "--models" && i + 1 < argc) {
      a.models = argv[++i];
    } else if (arg == "--output-bound" && i + 1 < argc) {
      char* end = nullptr;
      a.output_bound = std::strtoull(argv[++i], &end, 10);
      if (!end || *end) usage();
    } else if (arg == "--server" && i + 2 < argc) {
      a.server = SkillsServer{argv[i + 1], argv[i + 2]};
      i += 2;
    } else {
      a.folders.push_back(arg);
    }
  }
  if (!has_port) usage();
  return a;
}

// The test's own table of models.
std::vector<ModelSpec> read_models(const std::string& path) {
  std::vector<ModelSpec> rows;
  for (const Json& row : Json::parse(files::read(path))) {
    rows.push_back({row.at("id").get<std::string>(), row.at("name").get<std::string>(),
                    row.at("url").get<std::string>(), row.at("file").get<std::string>(),
                    row.at("size").get<std::uint64_t>(), row.value("noThink", false)});
  }
  return rows;
}

// A harness run never reaches the network: without a table of the test's, the model files
// are looked for on a closed loopback port.
std::vector<ModelSpec> models_of(const Arguments& args) {
  if (args.models) return read_models(*args.models);
  std::vector<ModelSpec> rows = local::MODELS;
  for (auto& model : rows) model.url = "http://127.0.0.1:9/" + model.file;
  return rows;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The commands of standard input, until it ends.
void serve_commands(const Core& core) {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      if (line.starts_with("revoke ")) {
        say(core.revoke_device(line.substr(7)) ? "true" : "false");
      } else if (line == "receivers") {
        say(std::to_string(core.inner().notices.receiver_count()));
      } else if (line == "token") {
        say(core.state()->pairing_token);
      } else {
        say("unknown command: " + line);
      }
    } catch (const std::exception& e) {
      say("error: " + display(e));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = agents::run_guard_if_requested(argc, argv)) return *code;
  ::setenv("PELKO_GUARD_BIN", PELKO_EXE, 0);
  Arguments args = parse(argc, argv);
  std::optional<Core> core;
  try {
    core = Core::create(Core::default_config_dir(), args.port);
    core->inner().local.models = models_of(args);
    if (args.output_bound) core->inner().output_bound = *args.output_bound;
    for (const auto& folder : args.folders) core->add_workspace(folder, "personal");
    if (args.server) core->set_skills_server(args.server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rpc_harness: %s\n", display(e).c_str());
    return 1;
  }

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  server::ServeOptions options;
  options.address = "127.0.0.1";
  options.on_bound = [&](std::uint16_t port) {
    say(std::to_string(port));
    say(core->pairing_uri());
  };
  boost::asio::co_spawn(io, server::serve(*core, options), boost::asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  serve_commands(*core);
  for (auto& t : threads) t.join();  // the runtime never stops: the harness runs until killed
  return 0;
}
