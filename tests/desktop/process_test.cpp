// The real executables started as a user or an agent's hook starts them, without a display.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "core/agents_guard.hpp"
#include "support/desktop/child.hpp"
#include "support/desktop/session.hpp"
#include "support/temp.hpp"

using namespace pelko::test;
namespace fs = std::filesystem;

namespace {

// A status of -1 means that waiting for the child gave no exit status.
struct Finished {
  int status = -1;
  std::string output;
};

// No display, and a session bus address that leads nowhere: nothing reaches a real desktop.
Finished run(const std::vector<std::string>& argv, const TempDir& dir, Env env = {}) {
  Env base{{"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
           {"HOME", dir.path().string()},
           {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
           {"XDG_DATA_HOME", (dir / "xdg-data").string()},
           {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
           {"PELKO_CONFIG_DIR", (dir / "config").string()}};
  base.insert(base.end(), env.begin(), env.end());
  fs::path out = dir / "output.txt";
  // Two runs may share one folder, as in the launcher test below, so the earlier output has to go
  // first.
  fs::remove(out);
  Child child(argv, base, out);
  // The output is read after the wait, when the child has finished writing.
  auto status = child.wait();
  return {status.value_or(-1), read_text(out)};
}

// Splits at newlines and drops a last piece that has none: "a\nb" gives "a" alone. A message
// expected as the last line must therefore end with a newline.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

TEST(Process, GuardModeWritesNoConfigurationFolder) {
  TempDir dir;
  // Both places where a configuration could go, PELKO_CONFIG_DIR and XDG_CONFIG_HOME, lie inside
  // dir, so the checks below would see either one created.
  Finished r = run({PELKO_EXE, "--pelko-guard"}, dir);
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(fs::exists(dir / "config"));
  EXPECT_FALSE(fs::exists(dir / "xdg-config"));
}

TEST(Process, FolderLinesThenNoDisplayIs101) {
  TempDir dir;
  fs::create_directories(dir / "project");
  std::string missing = (dir / "missing").string();
  // The arguments with two dashes print nothing, whereas -v is taken for a folder and reported as
  // missing. The existing project folder is silent too, as it is added.
  Finished r = run({PELKO_EXE, "-v", "--x", "--hidden", (dir / "project").string(), missing}, dir);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(lines(r.output),
            (std::vector<std::string>{
                "workspace -v : dossier introuvable : -v: No such file or directory",
                "workspace " + missing + " : dossier introuvable : " + missing + ": No such file or directory",
                "erreur au lancement de Pelko: impossible d'ouvrir l'affichage graphique"}))
      << r.output;
  // The folders were added before the display was needed.
  EXPECT_EQ(registered_workspaces(dir / "config").size(), 1u);
}

TEST(Process, CoreFailureIs101) {
  TempDir dir;
  // A file where the configuration folder belongs makes the core fail. There is no display either,
  // so the message also shows that the core starts first.
  write_text(dir / "config", "a file, not a folder");
  Finished r = run({PELKO_EXE}, dir);
  EXPECT_EQ(r.status, 101);
  // The dot does not match a newline, so this accepts exactly one line and leaves the cause open.
  EXPECT_TRUE(std::regex_match(r.output, std::regex("impossible d'initialiser Pelko: .+\n"))) << r.output;
}

TEST(Process, LauncherWithoutItsSiblingIs101) {
  TempDir dir;
  // The launcher is copied alone, so the pelko-app it looks for beside itself is missing.
  fs::copy_file(PELKO_EXE, dir / "pelko");
  Finished r = run({(dir / "pelko").string()}, dir);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.output, "erreur au lancement de Pelko: " + (dir / "pelko-app").string() +
                          " : No such file or directory\n");
  EXPECT_EQ(run({(dir / "pelko").string(), "--pelko-guard"}, dir).status, 2) << "the guard needs no sibling";
}

// Every tool call starts this executable: a library more (ICU, the shared C++ runtime, the
// window's) multiplies the cost of each decision.
TEST(Process, LauncherLoadsTheCLibraryAlone) {
  TempDir dir;
  // readelf lists the direct dependencies without running the program. The quotes keep paths with
  // blanks whole.
  std::string command = "readelf -d '" + std::string(PELKO_EXE) + "' > '" + (dir / "d.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> needed;
  // Captures the name between the brackets, for example libc.so.6.
  std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (const auto& line : lines(read_text(dir / "d.txt")))
    if (std::smatch m; std::regex_search(line, m, entry)) needed.push_back(m[1]);
  // The C library with its dynamic loader, and in an instrumented build the sanitizers'
  // runtimes with what they need.
  std::erase_if(needed, [](const std::string& library) {
    if (library.starts_with("ld-linux")) return true;
#ifdef PELKO_SANITIZE
    // The dot at the end limits the match: "libm." accepts libm.so.6 but not libmvec.so.1.
    for (const char* runtime : {"libasan.", "libubsan.", "libm.", "libgcc_s."})
      if (library.starts_with(runtime)) return true;
#endif
    return false;
  });
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

TEST(Process, AgentsHooksNameTheSmallLauncher) {
  using pelko::agents::guard_for;
  // pelko-app is replaced by pelko in the same folder, and other names come back unchanged.
  EXPECT_EQ(guard_for("/opt/pelko/pelko-app"), fs::path("/opt/pelko/pelko"));
  EXPECT_EQ(guard_for("/opt/pelko/pelko"), fs::path("/opt/pelko/pelko"));
  EXPECT_EQ(guard_for("/usr/bin/other"), fs::path("/usr/bin/other"));
}
