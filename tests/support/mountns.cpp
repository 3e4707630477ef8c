/*
 * Runs the current test again under unshare with a marker in its environment, so that the child
 * can replace /run and /etc for itself alone. A test checks in_own_mount_namespace first: outside,
 * it calls rerun_in_own_mount_namespace and returns; inside, it calls make_own_run before anything
 * reads those paths. A failure or skip in the child is carried to the outer test.
 */
#include "support/mountns.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/base/process.hpp"
#include "support/temp.hpp"

namespace pelko::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "PELKO_TEST_MOUNTNS";

std::optional<std::string> mount_or_why(const char* type, const char* target, const std::string& options) {
  if (::mount(type, target, type, 0, options.c_str()) == 0) return std::nullopt;
  return std::string("cannot mount ") + type + " on " + target + ": " + std::strerror(errno);
}

}  // namespace

bool in_own_mount_namespace() { return std::getenv(kMarker) != nullptr; }

void rerun_in_own_mount_namespace() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << "cannot find this test binary: " << ec.message();
  // The filter is this test's own Suite.Name, and private propagation keeps the child's mounts out
  // of the parent namespace.
  process::Command cmd{.program = "unshare",
                       .args = {"--mount", "--propagation", "private", "--", self.string(),
                                std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}};
  cmd.set_env(kMarker, "1");
  auto run = process::run(cmd, std::chrono::seconds(280));
  EXPECT_TRUE(run.status.success()) << run.stdout_bytes << run.stderr_bytes;
  // A skip in there says why here too.
  if (run.stdout_bytes.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << run.stdout_bytes;
}

std::optional<std::string> make_own_run(const std::string& resolv_conf) {
  // This mount comes first because the overlay's directories are made on it; made earlier, they
  // would land in the machine's /run and then be hidden.
  if (auto why = mount_or_why("tmpfs", "/run", "mode=0755")) return why;
  fs::path overlay = "/run/pelko-test-etc", resolve = "/run/pelko-test-resolve";
  for (const fs::path& d : {overlay / "upper", overlay / "work", resolve}) fs::create_directories(d);
  write_text(resolve / "resolv.conf", resolv_conf);
  fs::create_symlink(resolve / "resolv.conf", overlay / "upper/resolv.conf");
  // The old /etc shows through except for resolv.conf. Overlayfs needs upper and work on one file
  // system, here the tmpfs.
  return mount_or_why("overlay", "/etc",
                      "lowerdir=/etc,upperdir=" + (overlay / "upper").string() +
                          ",workdir=" + (overlay / "work").string());
}

}  // namespace pelko::test
