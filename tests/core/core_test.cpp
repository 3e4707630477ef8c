/*
 * Runs the core against real files in temporary folders. Start-up tests lay down projects, a
 * registry and sometimes a stored counter, then check what Core::create made of them; later ones
 * push events, statuses and projects through the running core and look at its state, its event
 * buffer, the files and the subscriber channel. Folders and registry must be written before
 * Core::create reads them. Environment variables, log sink and umask belong to the whole process,
 * so a test that changes one puts it back.
 */
#include "core/core.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <numeric>
#include <sstream>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::ScopedEnv;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

namespace {

// One history line without its newline, which the caller adds. Doubled braces are fmt's escape for
// a literal brace. The workspace id goes in unescaped, so it must hold no quotes or backslashes.
std::string chat_line(std::uint64_t id, const std::string& ws) {
  return fmt::format(R"({{"id":{},"ts":1,"workspaceId":"{}","kind":"chat.message",)"
                     R"("authorId":"u","authorName":"U","text":"m{}"}})",
                     id, ws, id);
}

// A project folder with its settings and the given history ids.
fs::path make_project(const fs::path& root, const std::string& name, const std::string& id,
                      const std::vector<std::uint64_t>& history) {
  fs::path dir = root / name;
  write_text(dir / ".pelko/workspace.json",
             fmt::format(R"({{"id":"{}","name":"{}"}})", id, name));
  std::string lines;
  for (auto h : history) lines += chat_line(h, id) + "\n";
  if (!history.empty()) write_text(dir / ".pelko/history.jsonl", lines);
  // Resolved last, because canonical fails on a path that does not exist and the writes above
  // create the folder.
  return fs::canonical(dir);
}

// Nothing here saves the registry explicitly: the tests rely on upsert_workspace writing it, since
// Core::create loads it from disk. The order of the entries becomes the registry order.
void register_projects(const fs::path& config,
                       const std::vector<std::pair<std::string, fs::path>>& entries) {
  fs::create_directories(config);
  Registry r = Registry::load(config);
  for (const auto& [id, path] : entries) r.upsert_workspace(id, "personal", path.string());
}

std::vector<std::uint64_t> ids(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

}  // namespace

// The whole text must be one number: outer blanks and a plus sign are accepted, but "4a2" gives 0,
// not 4. 18446744073709551615 is the largest 64-bit value; the run of nines overflows and gives 0.
TEST(Core, CounterFileParsing) {
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {{" 42 \n", 42},  {"+42", 42}, {"-1", 0},   {"4a2", 0},
               {"", 0},        {"+", 0},    {"99999999999999999999", 0},
               {"18446744073709551615", 18446744073709551615u}};
  for (const auto& c : cases) EXPECT_EQ(parse_counter(c.text), c.value) << c.text;
}

TEST(Core, DefaultConfigDir) {
  TempDir home;
  ScopedEnv no_pelko("PELKO_CONFIG_DIR", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (home / "cfg").string());
  fs::create_directories(home / "cfg/brenhold");
  {
    // An explicit folder wins and leaves the old one unmoved. The block unsets the variable again;
    // the next call then renames cfg/brenhold to cfg/pelko as a side effect.
    ScopedEnv pelko("PELKO_CONFIG_DIR", "/somewhere");
    EXPECT_EQ(Core::default_config_dir(), "/somewhere");
    EXPECT_TRUE(fs::exists(home / "cfg/brenhold"));
  }
  EXPECT_EQ(Core::default_config_dir(), home / "cfg/pelko");
  EXPECT_TRUE(fs::is_directory(home / "cfg/pelko"));
  EXPECT_FALSE(fs::exists(home / "cfg/brenhold"));
  // Both present: the old one stays.
  fs::create_directories(home / "cfg/brenhold");
  EXPECT_EQ(Core::default_config_dir(), home / "cfg/pelko");
  EXPECT_TRUE(fs::exists(home / "cfg/brenhold"));
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
  ScopedEnv rel("XDG_CONFIG_HOME", "relative");
  // Points the fallback into the temporary folder, so the test stays out of the real home folder.
  ScopedEnv h("HOME", home.path().string());
  EXPECT_EQ(Core::default_config_dir(), home / ".config/pelko");
}

TEST(Core, FailedMigrationWarnsAndKeepsTheOldFolder) {
  TempDir home;
  ScopedEnv no_pelko("PELKO_CONFIG_DIR", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", (home / "cfg").string());
  fs::create_directories(home / "cfg/brenhold");
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level l, std::string_view target, std::string_view m) {
    if (l == log::Level::Warn && target == "pelko_core::core") warnings.emplace_back(m);
  });
  // A dangling "pelko" link cannot be examined, and a folder cannot be renamed over it.
  fs::create_symlink(home / "nowhere", home / "cfg/pelko");
  fs::path got = Core::default_config_dir();
  // The sink refers to the local vector, so it is taken out before an ASSERT can return and
  // destroy that vector.
  log::set_sink(nullptr);
  EXPECT_EQ(got, home / "cfg/brenhold");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("cannot move " + (home / "cfg/brenhold").string() + " to ", 0), 0u);
}

// The histories {1, 5, 9} and {2, 5, 57} are merged by id, and both events numbered 5 are kept.
// Numbering resumes above the larger of the stored 10 and the highest id 57, hence 58. A
// registered folder that no longer exists stays listed as unavailable and does not stop the start.
TEST(Core, StartUpGathersHistoriesAndRestoresTheCounter) {
  TempDir root;
  auto a = make_project(root.path(), "a", "wa", {1, 5, 9});
  auto b = make_project(root.path(), "b", "wb", {2, 5, 57});
  register_projects(root / "config", {{"wa", a}, {"wb", b}, {"gone", root / "deleted"}});
  write_text(root / "config/event-counter", "10");

  Core core = Core::create(root / "config", 7777);
  auto s = core.state();
  ASSERT_EQ(s->workspaces.size(), 3u);
  EXPECT_TRUE(s->workspaces[0].available);
  EXPECT_FALSE(s->workspaces[2].available);
  EXPECT_EQ(s->workspaces[2].id, "gone");
  std::vector<std::uint64_t> got;
  std::vector<std::string> owners;
  for (const auto& e : s->events) {
    got.push_back(e.id);
    owners.push_back(*e.workspace_id);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 5, 5, 9, 57}));
  EXPECT_EQ(owners[2], "wa");  // equal ids keep registry order
  EXPECT_EQ(owners[3], "wb");
  EXPECT_EQ(s->next_event_id, 58u);
  EXPECT_EQ(s->pairing_token.size(), 64u);
  EXPECT_EQ(s->pairing_token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// History ends at 57 but the file says 100, so the next id is 101; history alone would give 58.
TEST(Core, StoredCounterAboveHistoryWins) {
  TempDir root;
  auto a = make_project(root.path(), "a", "wa", {57});
  register_projects(root / "config", {{"wa", a}});
  write_text(root / "config/event-counter", "100");
  Core core = Core::create(root / "config", 7777);
  EXPECT_EQ(core.state()->next_event_id, 101u);
}

TEST(Core, StartUpFailsOnBrokenDeviceList) {
  TempDir root;
  write_text(root / "config/devices.json", "{not json");
  EXPECT_THROW(Core::create(root / "config", 7777), Error);
}

TEST(Core, StartUpRemovesTheLeftoversOfInterruptedWrites) {
  TempDir root;
  auto a = make_project(root.path(), "a", "wa", {});
  register_projects(root / "config", {{"wa", a}});
  const std::string tmp = ".tmp-0123456789ab";
  // Together these cover the folders the clean-up must reach: the configuration, a skill, and a
  // project's .pelko with its memory and ui folders.
  const fs::path leftovers[] = {
      root / "config" / ("registry.json" + tmp),   root / "config/skills/x" / ("current" + tmp),
      root / "config/skills/x" / ("v3.md" + tmp), a / ".pelko" / ("workspace.json" + tmp),
      a / ".pelko/memory" / ("tasks.json" + tmp),  a / ".pelko/ui" / ("index.html" + tmp),
  };
  for (const auto& path : leftovers) write_text(path, "half");
  // An upload may carry any name, and a file of the project is the user's.
  const fs::path kept[] = {a / ".pelko/inbox" / ("1-notes" + tmp), a / ("main.c" + tmp),
                           root / "config/skills/x/v3.md"};
  for (const auto& path : kept) write_text(path, "keep");

  Core core = Core::create(root / "config", 7777);
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_EQ(read_text(path), "keep") << path;
}

// Without workspace.json the project's id is lost and start-up gives it a new one. The registry
// must follow in memory and on disk, or its entry would still say "wa".
TEST(Core, LostSettingsMoveTheRegistryEntry) {
  TempDir root;
  auto a = make_project(root.path(), "a", "wa", {});
  register_projects(root / "config", {{"wa", a}});
  fs::remove(a / ".pelko/workspace.json");
  Core core = Core::create(root / "config", 7777);
  std::string fresh = core.state()->workspaces[0].id;
  EXPECT_NE(fresh, "wa");
  EXPECT_EQ(Registry::load(root / "config").workspaces[0].id, fresh);
  EXPECT_EQ(core.state()->registry.workspaces[0].id, fresh);
}

// Start-up loads 12 * 500 = 6000 events untrimmed. registry_changed then pushes id 6001, and that
// push cuts the buffer to the newest 5000, which are 1002 to 6001.
TEST(Core, BufferStartsWithEveryHistoryAndIsTrimmedAtTheFirstPush) {
  TempDir root;
  std::vector<std::pair<std::string, fs::path>> entries;
  for (int w = 0; w < 12; ++w) {
    std::vector<std::uint64_t> h;
    // Ids run on between projects: w = 1 starts at 1 * 500 + 0 + 1 = 501.
    for (int i = 0; i < 500; ++i) h.push_back(static_cast<std::uint64_t>(w * 500 + i + 1));
    std::string id = "w" + std::to_string(w);
    entries.push_back({id, make_project(root.path(), id, id, h)});
  }
  register_projects(root / "config", entries);
  Core core = Core::create(root / "config", 7777);
  EXPECT_EQ(core.state()->events.size(), 6000u);
  {
    auto s = core.state();
    core.registry_changed(s);
  }
  auto since = core.events_since(0);
  ASSERT_EQ(since.size(), 5000u);
  EXPECT_EQ(since.front().id, 1002u);
  EXPECT_EQ(since.back().id, 6001u);
}

// History ends at 42, so the pushes get 43, 44 and 45. The unknown workspace "nope" and the event
// without a workspace also use up an id and are buffered and broadcast, but the history of "wa"
// gains only its own line.
TEST(Core, PushNumbersStoresAppendsAndBroadcasts) {
  TempDir root;
  auto a = make_project(root.path(), "a", "wa", {42});
  register_projects(root / "config", {{"wa", a}});
  Core core = Core::create(root / "config", 7777);
  auto rx = core.subscribe();

  Event chat, elsewhere, reg;
  {
    auto s = core.state();
    chat = core.push_event(s, "wa", event::ChatMessage{"u", "U", "salut", std::nullopt, {}});
    elsewhere = core.push_event(s, "nope", event::ChatReset{"chef", "Ana"});
    reg = core.push_event(s, std::nullopt, event::RegistryChanged{});
  }
  EXPECT_EQ(chat.id, 43u);
  // The file holds the id that comes after the last one given out, 45.
  EXPECT_EQ(read_text(root / "config/event-counter"), "46");
  std::string history = read_text(a / ".pelko/history.jsonl");
  EXPECT_EQ(history, chat_line(42, "wa") + "\n" + chat.to_line() + "\n");
  // The bound is exclusive, so 42 is left out; a number past the newest id gives an empty list,
  // not an error.
  EXPECT_EQ(ids(core.events_since(42)), (std::vector<std::uint64_t>{43, 44, 45}));
  EXPECT_TRUE(core.events_since(45).empty());
  EXPECT_TRUE(core.events_since(1000).empty());

  for (const Event* want : {&chat, &elsewhere, &reg}) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    auto* notice = std::get_if<Notice>(&*got);
    ASSERT_TRUE(notice);
    EXPECT_EQ(std::get<Event>(*notice), *want);
  }
}

TEST(Core, FailedHistoryAppendWarnsButStillBroadcasts) {
  TempDir root;
  auto a = make_project(root.path(), "proj", "wa", {});
  register_projects(root / "config", {{"wa", a}});
  Core core = Core::create(root / "config", 7777);
  // Made after start-up, so that only the append meets it. A folder blocks the append even for
  // root, which removing write permission would not.
  fs::create_directory(a / ".pelko/history.jsonl");  // cannot be opened for appending
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level, std::string_view, std::string_view m) {
    warnings.emplace_back(m);
  });
  core.system_message("wa", "bonjour");
  log::set_sink(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("history of proj: ", 0), 0u) << warnings[0];
  EXPECT_EQ(core.events_since(0).size(), 1u);
}

TEST(Core, AddingAProjectWithItsOwnHistoryNeverReusesItsIds) {
  TempDir root;
  std::vector<std::uint64_t> history(10);
  std::iota(history.begin(), history.end(), 1);
  auto a = make_project(root.path(), "a", "wa", history);
  Core core = Core::create(root / "config", 7777);
  core.add_workspace(a, "personal");
  core.system_message("wa", "bonjour");
  core.system_message("wa", "encore");

  std::vector<std::uint64_t> want = history;
  want.insert(want.end(), {11, 12, 13});  // registry.changed, then the two chat lines
  EXPECT_EQ(ids(core.events_since(0)), want);
  EXPECT_EQ(read_text(root / "config/event-counter"), "14");
  std::vector<std::uint64_t> stored;
  std::istringstream lines(read_text(a / ".pelko/history.jsonl"));
  for (std::string line; std::getline(lines, line);) stored.push_back(Event::from_line(line).id);
  // Index 10 holds id 11, so 1 to 10, 12 and 13 remain.
  want.erase(want.begin() + 10);  // registry.changed is in no history
  EXPECT_EQ(stored, want);
}

// Stored files get the mode of any new file (0666 less the umask); secrets 0600 whatever it is.
TEST(Core, FileModesFollowTheUmaskExceptForSecrets) {
  // Under 022 ordinary files get 0644 and secrets 0600, which tells the groups apart; under 077
  // both get 0600.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    TempDir root;
    // The umask counts at the moment a file is created, so it is set before the core writes
    // anything and put back once the last file is saved.
    mode_t old = ::umask(mask);
    fs::path config = root / "config";
    Core core = Core::create(config, 7777);
    fs::create_directories(root / "app");
    Workspace w = core.add_workspace(root / "app", "personal");
    core.system_message(w.id, "bonjour");
    w.usage["chef"] = Usage{1, 2, 3, 4, 1};
    w.save_usage();
    w.save_session("chef", "s-1");
    w.memory().create_task("Titre", "Brief", "dev");
    core.state()->devices.save();
    ::umask(old);

    // A missing file gives 01000, which no mode masked with 0777 can equal, so the check fails.
    auto mode = [](const fs::path& p) {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
    };
    fs::path dot = w.path / ".pelko";
    for (const fs::path& p : {config / "cert.der", config / "event-counter", dot / "workspace.json",
                              dot / "team.json", dot / "usage.json", dot / "sessions.json",
                              dot / "history.jsonl", dot / "memory/tasks.json"})
      EXPECT_EQ(mode(p), 0666 & ~mask) << p << " under umask " << std::oct << mask;
    for (const fs::path& p : {config / "key.der", config / "registry.json", config / "devices.json"})
      EXPECT_EQ(mode(p), 0600u) << p << " under umask " << std::oct << mask;
  }
}

TEST(Core, StatusAndSystemLinesAndNames) {
  TempDir root;
  auto a = make_project(root.path(), "a", "wa", {});
  register_projects(root / "config", {{"wa", a}});
  Core core = Core::create(root / "config", 7777);
  auto rx = core.subscribe();

  core.set_status("wa", "chef", AgentState::Working);
  // A workspace the core does not know still causes a Live notice, so two are waiting below.
  core.set_status("unknown", "chef", AgentState::Idle, "x");
  EXPECT_EQ(core.workspace("wa")->agent_states.at("chef"), (AgentStatus{AgentState::Working, {}}));
  for (int i = 0; i < 2; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<Notice>(*got));
    EXPECT_TRUE(std::holds_alternative<Live>(std::get<Notice>(*got)));
  }

  core.system_message("wa", "Ana s'est arrêté.");
  auto events = core.events_since(0);
  // One event, not three: status changes are broadcast without entering the buffer.
  ASSERT_EQ(events.size(), 1u);
  auto& msg = std::get<event::ChatMessage>(events[0].body);
  EXPECT_EQ(msg.author_id, "system");
  EXPECT_EQ(msg.author_name, "Pelko");

  auto team = core.workspace("wa")->team;
  ASSERT_FALSE(team.empty());
  EXPECT_EQ(core.agent_name("wa", "chef"), team[0].name);
  // An unknown agent or workspace falls back to the id passed in.
  EXPECT_EQ(core.agent_name("wa", "nobody"), "nobody");
  EXPECT_EQ(core.agent_name("nope", "chef"), "chef");
}
