// One of the files the application reads back, from its configuration folder or from a
// project folder that anyone could have cloned: the input becomes that file, and the
// application's own loader reads it. Built once per file (PELKO_STORED_FILE names it).
#include <exception>
#include <functional>
#include <map>
#include <string_view>

#include "core/devices.hpp"
#include "core/memory.hpp"
#include "core/point.hpp"
#include "core/registry.hpp"
#include "core/skills.hpp"
#include "core/workspace.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;
namespace fs = std::filesystem;

namespace {

// The path is worked out on the first call and kept, so an entry of the table writes its file in
// the same folder that the loader then reads.
const fs::path& config() {
  static const fs::path dir = fuzz::scratch() / "config";
  return dir;
}
const fs::path& project() {
  static const fs::path dir = fuzz::scratch() / "project";
  return dir;
}
// One workspace for the whole run, opened on the first call. The sessions, tasks, point and
// history readers question this same object after replacing the file beneath it.
const Workspace& opened() {
  static const Workspace w = Workspace::open(project(), "personal", "fr");
  return w;
}

// For files exercised by opening a workspace: the input must be on disk before the open, and the
// workspace that results is dropped.
void reopen(const char* file, std::string_view bytes) {
  fuzz::write_file(project() / ".pelko" / file, bytes);
  Workspace::open(project(), "personal", "fr");
}

using Reader = std::function<void(std::string_view)>;

// Maps a stored file's name to a reader that first overwrites the file with the input, then runs
// the loader on it. Files stay between inputs, so each reader replaces its own before loading.
const std::map<std::string_view, Reader>& readers() {
  static const std::map<std::string_view, Reader> table = {
      {"registry",
       [](std::string_view b) {
         fuzz::write_file(config() / "registry.json", b);
         Registry::load(config());
       }},
      {"devices",
       [](std::string_view b) {
         fuzz::write_file(config() / "devices.json", b);
         DeviceRegistry::load(config());
       }},
      {"workspace_settings", [](std::string_view b) { reopen("workspace.json", b); }},
      {"team", [](std::string_view b) { reopen("team.json", b); }},
      {"usage", [](std::string_view b) { reopen("usage.json", b); }},
      {"sessions",
       [](std::string_view b) {
         fuzz::write_file(project() / ".pelko/sessions.json", b);
         opened().sessions();
       }},
      {"tasks",
       [](std::string_view b) {
         fuzz::write_file(project() / ".pelko/memory/tasks.json", b);
         opened().memory().tasks();
         opened().memory().briefing();
       }},
      {"point",
       [](std::string_view b) {
         fuzz::write_file(project() / ".pelko/memory/point.json", b);
         opened().memory().point();
       }},
      {"history",
       [](std::string_view b) {
         fuzz::write_file(project() / ".pelko/history.jsonl", b);
         opened().load_history(500);
       }},
      {"project_agents",
       [](std::string_view b) {
         // The same bytes serve as an agent and as a skill, so one input goes through both
         // loaders. Building each agent's prompt takes the reading beyond the listing.
         fuzz::write_file(project() / ".claude/agents/agent.md", b);
         fuzz::write_file(project() / ".pelko/skills/skill.md", b);
         for (const auto& agent : skills::project_agents(project())) agent.prompt(project());
         skills::custom_skills(project());
       }},
  };
  return table;
}

// An unknown name makes `at` throw. The reference stays valid because the table is static and
// never changes.
const Reader& reader() {
  static const Reader& r = readers().at(PELKO_STORED_FILE);
  return r;
}

}  // namespace

// The folders must exist before the workspace is opened. Calling reader() here makes a wrong
// PELKO_STORED_FILE stop the run at the start, outside the try below that would take the exception
// for a refused input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::create_directories(config());
  fs::create_directories(project());
  opened();
  reader();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    reader()(fuzz::bytes(data, size));
  } catch (const std::exception&) {
    // Refused as the application refuses such a file.
  }
  return 0;
}
