/*
 * Runs restart in a forked child, since a successful call replaces the whole process and would
 * take the test runner with it. The child becomes a shell script that writes its arguments and
 * open descriptors to files, which the parent reads once it has waited for the child. The second
 * test needs no fork, because a program that can't be run makes restart throw.
 */
#include "desktop/restart.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "support/temp.hpp"

using namespace pelko;
using pelko::test::read_text;
using pelko::test::TempDir;
using pelko::test::write_text;
namespace fs = std::filesystem;

TEST(Restart, ExecsTheProgramWithTheArgumentsAndNoInheritedDescriptor) {
  TempDir dir;
  // A stand-in image that records how it was started and which descriptors it holds.
  write_text(dir / "Pelko.AppImage",
             "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "ls /proc/$$/fd > \"$(dirname \"$0\")/fds\"\n");
  fs::permissions(dir / "Pelko.AppImage", fs::perms::owner_all);
  pid_t pid = ::fork();
  if (pid == 0) {
    // As a listening socket would be: open without close-on-exec.
    int fd = ::open("/dev/null", O_RDONLY);
    ::dup2(fd, 40);
    // Nothing may leave this block: an escaping exception would unwind the child into a second
    // copy of the test runner. Reaching `_exit(9)` means that restart came back, and it skips the
    // exit handlers and buffers inherited from the parent.
    try {
      restart(dir / "Pelko.AppImage", {"pelko", "--hidden", "a b"});
    } catch (...) {
    }
    ::_exit(9);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // For a `#!` file the kernel passes the script's path in place of the given first argument, so
  // "pelko" doesn't appear. "a b" between two bars shows that it stayed one argument.
  EXPECT_EQ(read_text(dir / "args"), (dir / "Pelko.AppImage").string() + "|--hidden|a b|");
  std::string fds = read_text(dir / "fds");
  EXPECT_EQ(fds.find("40\n"), std::string::npos) << fds;
}

TEST(Restart, AMissingProgramIsAnError) {
  TempDir dir;
  try {
    restart(dir / "Pelko.AppImage", {});
    FAIL() << "returned";
  } catch (const Error& e) {
    EXPECT_EQ(display(e), "impossible de relancer " + (dir / "Pelko.AppImage").string() +
                              ": No such file or directory");
  }
}
