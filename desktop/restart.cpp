#include "desktop/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/error.hpp"

namespace pelko {

void restart(const std::filesystem::path& self, const std::vector<std::string>& argv) {
  std::filesystem::path launcher = self.parent_path() / "pelko";
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(launcher.string());
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(launcher.c_str(), pointers.data());
  throw Error(fmt::format("impossible de relancer {}", launcher.string()), Error(std::strerror(errno)));
}

}  // namespace pelko
