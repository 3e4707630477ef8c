#include "support/skills_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "support/process_groups.hpp"

extern char** environ;

namespace pelko::test {

namespace fs = std::filesystem;

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}

SelfSigned make_self_signed(const fs::path& dir) {
  SelfSigned out{dir / "cert.pem", dir / "key.pem"};
  process::Command c{
      .program = "openssl",
      .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
               "-keyout", out.key.string(), "-out", out.cert.string()}};
  auto r = process::run(c, std::chrono::seconds(60));
  if (!r.status.success()) throw std::runtime_error("openssl req failed: " + r.stderr_bytes);
  return out;
}

SkillsServerStandIn::SkillsServerStandIn(Setup setup)
    : token_(std::move(setup.token)), tls_(setup.tls.has_value()) {
  write_text(dir_ / "seed.json", setup.seed.dump());
  std::vector<std::string> args = {fs::path(PELKO_STANDINS_DIR) / "skills-server", "--dir",
                                   dir_.path().string(), "--token", token_};
  if (setup.tls) {
    args.insert(args.end(), {"--cert", setup.tls->cert.string(), "--key", setup.tls->key.string()});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The leader of a group of its own, so that it ends with the test process too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start the skills server stand-in");
  end_with_this_process(pid_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ / "port")) {
    if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_)
      throw std::runtime_error("the skills server stand-in did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_text(dir_ / "port")));
}

SkillsServerStandIn::~SkillsServerStandIn() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  group_ended(pid_);
}

std::string SkillsServerStandIn::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void SkillsServerStandIn::rules(const Json& rules) const {
  write_text(dir_ / "rules.json.tmp", rules.dump());
  fs::rename(dir_ / "rules.json.tmp", dir_ / "rules.json");
}

std::vector<LoggedRequest> SkillsServerStandIn::requests() const {
  std::vector<LoggedRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    Json r = Json::parse(line);
    LoggedRequest logged{r["method"], r["path"], {}, r["body"]};
    for (const auto& h : r["headers"]) logged.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(logged));
  }
  return out;
}

std::vector<std::string> SkillsServerStandIn::request_lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.line());
  return out;
}

Json SkillsServerStandIn::state() const { return Json::parse(read_text(dir_ / "state.json")); }

}  // namespace pelko::test
