// From a downloaded package to the AppImage in place: the package is the AppImage itself or a
// gzip-compressed tar archive holding it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelko::update {

// Neither the archive nor the AppImage inside may inflate past this.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

// The whole gzip stream (concatenated members included), inflated.
std::string gunzip(std::string_view bytes, std::uint64_t limit = kMaxPackageBytes);

// The bytes of the first regular file of the tar archive whose name ends in ".AppImage";
// throws "binary for the current target not found in the archive" when there is none.
// Links and other kinds of entry are never taken, whatever their name.
std::string appimage_entry(std::string_view tar);

// The package itself, or the AppImage inside it when it starts with the gzip signature.
std::string appimage_of(std::string_view package);

// The file the application runs from: APPIMAGE, with its links resolved. Unset or empty: a
// clear failure, before anything is written.
std::filesystem::path running_appimage();

// Writes the new image beside `target` with `target`'s mode, flushes it and renames it over
// `target`; on any failure `target` is left as it was.
void replace_file(const std::filesystem::path& target, std::string_view image);

}  // namespace pelko::update
