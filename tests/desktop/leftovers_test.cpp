// What the test support starts ends with the test process, however that process ends: a
// fixture never destroyed (a static one, or exit() in the middle of a test), a crash, a kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/desktop/child.hpp"
#include "support/desktop/session.hpp"
#include "support/skills_server.hpp"
#include "support/temp.hpp"

namespace pelko::test {
namespace {

// What a test process may have running when it ends, left without its destructor: `count`
// processes once started.
struct Starter {
  std::string label;
  std::function<void(const TempDir&)> start;
  std::size_t count;
};

struct Ending {
  std::string label;
  void (*end)();
  int status;  // as decoded by `decode`
};

// Its command line, words joined by blanks.
std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Started and never destroyed, as a static fixture is at exit; still reachable, so that the
// leak checker of a sanitized build has nothing to say.
template <class T, class... Args>
void leave_running(Args&&... args) {
  static auto* kept = new std::vector<void*>;
  kept->push_back(new T(std::forward<Args>(args)...));
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Forks a test process of its own that marks its environment, starts `what` and ends as `how`
// says; returns how many marked processes it had by then.
std::size_t run_and_end(const Starter& what, const Ending& how, const std::string& entry,
                        const TempDir& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      ::putenv(const_cast<char*>(entry.c_str()));
      what.start(dir);
      std::vector<pid_t> marked;
      eventually([&] {
        marked = processes_with(entry);
        std::erase(marked, ::getpid());
        return marked.size() >= what.count;
      });
      write_text(dir / "started", std::to_string(marked.size()));
    } catch (const std::exception& e) {
      write_text(dir / "failure", e.what());
      ::_exit(99);
    }
    how.end();
    ::_exit(98);  // not reached
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(decode(status), how.status);
  EXPECT_FALSE(std::filesystem::exists(dir / "failure")) << read_text(dir / "failure");
  return std::filesystem::exists(dir / "started") ? std::stoul(read_text(dir / "started")) : 0;
}

TEST(Leftovers, WhatATestStartsEndsWithItsProcessHoweverThatEnds) {
  std::vector<Starter> starters = {
      {"the desktop (X server and bus)", [](const TempDir&) { leave_running<DesktopSession>(); }, 2},
      // As the driver's window application is: a process the started one starts.
      {"a program's own child",
       [](const TempDir& dir) {
         leave_running<Child>(std::vector<std::string>{"sh", "-c", "sleep 600 & wait"}, Env{},
                              dir / "sh.log");
       },
       2},
      {"the skills server stand-in", [](const TempDir&) { leave_running<SkillsServerStandIn>(); }, 1},
  };
  std::vector<Ending> endings = {
      {"exit()", [] { std::exit(0); }, 0},
      {"a crash", [] { std::abort(); }, 128 + SIGABRT},
      {"a kill", [] { ::kill(::getpid(), SIGKILL); }, 128 + SIGKILL},
  };
  int n = 0;
  for (const auto& what : starters)
    for (const auto& how : endings) {
      SCOPED_TRACE(what.label + ", then " + how.label);
      TempDir dir;
      std::string entry =
          "PELKO_TEST_LEFTOVER=" + std::to_string(::getpid()) + "-" + std::to_string(++n);
      EXPECT_EQ(run_and_end(what, how, entry, dir), what.count);
      eventually([&] { return processes_with(entry).empty(); }, std::chrono::seconds(20));
      // A failing run cleans up after itself all the same.
      for (pid_t p : processes_with(entry)) {
        ADD_FAILURE() << "still running: " << command_of(p);
        ::kill(p, SIGKILL);
      }
    }
}

}  // namespace
}  // namespace pelko::test
