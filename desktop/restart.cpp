/*
 * Replaces the running program by execv, after flushing stdio and marking the descriptors above
 * stderr close-on-exec.
 */
#include "desktop/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/error.hpp"

namespace pelko {
namespace {

void close_on_exec_above_stderr() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  std::error_code ec;
  // Collected first and changed afterwards: the iterator's own descriptor is listed too but closed
  // by then, so F_GETFD fails for it and it is skipped.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

void restart(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> pointers;
  // execv takes non-const char pointers; these point into `args`, which must not change from here
  // on.
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // A successful exec discards unwritten stdio buffers.
  std::fflush(nullptr);
  // Marked, not closed, so the descriptors stay open if the exec fails.
  close_on_exec_above_stderr();
  ::execv(program.c_str(), pointers.data());
  throw Error(fmt::format("impossible de relancer {}", program.string()), Error(std::strerror(errno)));
}

}  // namespace pelko
