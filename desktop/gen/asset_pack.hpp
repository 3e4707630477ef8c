// Build-time packing of the web interface folder: every file brotli-compressed under its
// path, the script hash sources of the page policy, and the C++ source that embeds them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::assets::gen {

struct PackedFile {
  std::string path;  // "/" and the path relative to the folder, '/'-separated
  std::string bytes;
  std::string compressed;  // one brotli stream
};

struct Pack {
  std::vector<PackedFile> files;  // by path
  // One "'sha256-…'" source per ".js" file, in path order.
  std::vector<std::string> global_hashes;
  // Every ".html" file, with one source per non-empty inline script, in document order.
  std::map<std::string, std::vector<std::string>> page_hashes;
};

Pack pack_folder(const std::filesystem::path& folder);

// The texts of the page's script elements that hold code (those that only name a source
// file are empty), as the browser's parser sees them: line breaks normalised to "\n".
std::vector<std::string> inline_scripts(std::string_view html);
// "'sha256-" + base64 of the SHA-256 digest + "'".
std::string hash_source(std::string_view bytes);
std::string base64(std::string_view bytes);
std::string brotli(std::string_view bytes);

// The C++ sources written into the build tree.
std::string assets_source(const Pack& pack);
std::string icon_source(const std::vector<unsigned char>& rgba);
std::string pubkey_source(std::string_view pubkey_base64);

// The default window icon: 512 × 512 RGBA, rows from the top.
inline constexpr int kIconSize = 512;
std::vector<unsigned char> draw_icon();

}  // namespace pelko::assets::gen
