#include "desktop/restart.hpp"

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

TEST(Restart, ExecsTheLauncherBesideTheApplicationWithTheSameArguments) {
  TempDir dir;
  // A stand-in launcher that records how it was started.
  write_text(dir / "pelko", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\n");
  fs::permissions(dir / "pelko", fs::perms::owner_all);
  pid_t pid = ::fork();
  if (pid == 0) {
    try {
      restart(dir / "pelko-app", {"pelko", "--hidden", "a b"});
    } catch (...) {
    }
    ::_exit(9);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(dir / "args"), (dir / "pelko").string() + "|--hidden|a b|");
}

TEST(Restart, AMissingLauncherIsAnError) {
  TempDir dir;
  try {
    restart(dir / "pelko-app", {"pelko"});
    FAIL() << "returned";
  } catch (const Error& e) {
    EXPECT_EQ(display(e), "impossible de relancer " + (dir / "pelko").string() + ": No such file or directory");
  }
}
