// Test support: temporary folders and scoped environment overrides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::test {

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Git with no system or user configuration, committing as a fixed author.
struct GitIdentity {
  ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"}, global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv name{"GIT_AUTHOR_NAME", "T"}, mail{"GIT_AUTHOR_EMAIL", "t@example.com"};
  ScopedEnv cname{"GIT_COMMITTER_NAME", "T"}, cmail{"GIT_COMMITTER_EMAIL", "t@example.com"};
};

// Whole-file helpers for fixtures.
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace pelko::test
