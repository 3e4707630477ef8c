// From a downloaded package to the AppImage in place: the package is the AppImage itself or a
// gzip-compressed tar archive holding it. Packages are files beside the AppImage, read piece
// by piece: a release of hundreds of MB is never held in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace pelko::update {

// Neither the archive nor the AppImage inside may inflate past this.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

using Sink = std::function<void(std::string_view bytes)>;

// A new file beside `target` ("<target>.tmp-<hex>", readable by its owner only), written in
// order, that either takes the target's place or is removed when dropped. Beside the target,
// so that taking its place is a rename on one file system.
class StagedFile {
 public:
  explicit StagedFile(const std::filesystem::path& target);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  const std::filesystem::path& path() const { return path_; }
  void write(std::string_view bytes);
  // Gives it `mode`, flushes it and renames it over the target.
  void replace_target(mode_t mode);

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// Hands `sink` the AppImage inside a gzip tar archive: the first regular file whose name ends
// in ".AppImage"; throws "binary for the current target not found in the archive" when there is
// none. Links and other kinds of entry are never taken, whatever their name. The whole gzip
// stream (concatenated members included) must inflate to at most `limit` bytes.
void unpack_archive(const std::filesystem::path& archive, const Sink& sink,
                    std::uint64_t limit = kMaxPackageBytes);

// The file the application runs from: APPIMAGE, with its links resolved. Unset or empty: a
// clear failure, before anything is written.
std::filesystem::path running_appimage();

// Puts the package's AppImage in place of `target` with `target`'s mode: the package itself,
// or the AppImage of its archive when it starts with the gzip signature (written beside
// `target` first). On any failure `target` is left as it was and nothing is left beside it.
void install_package(const std::filesystem::path& target, StagedFile package);

}  // namespace pelko::update
