// The web interface embedded in the executable: each file of ui/ as one brotli stream under
// its path, with the script hash sources of the page policy, and how a request of the
// application's own origin finds its file.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::assets {

struct Asset {
  std::string path;         // begins with "/"
  std::string_view brotli;  // the compressed bytes, kept where the executable holds them
  std::size_t size = 0;     // bytes once decompressed
};

struct AssetSet {
  std::vector<Asset> files;
  // One "'sha256-…'" source per script file.
  std::vector<std::string> global_hashes;
  // Per HTML file, its inline scripts' sources.
  std::map<std::string, std::vector<std::string>> page_hashes;

  const Asset* find(std::string_view path) const;
};

// The set generated from ui/ at build time.
const AssetSet& embedded();

// The file's bytes; throws when the stream is damaged.
std::string decompress(const Asset& asset);

// The file that answers a request path: the path itself ("/index.html" when empty), else
// with ".html" appended, else with "/index.html" appended, else "/index.html".
const Asset& lookup(const AssetSet& set, std::string_view path);

// `policy` with the hash sources added to its "script-src" directive (made when missing,
// with 'self' first when missing); unchanged without sources.
std::string with_script_sources(std::string_view policy, const std::vector<std::string>& sources);

// The policy an HTML file of the set goes out with: its own hashes, then the global ones.
std::string page_policy(const AssetSet& set, std::string_view policy, const Asset& page);

// The Content-Type of a file, by its extension; texts are UTF-8.
std::string_view mime_type(std::string_view path);

// What a request of the application's origin gets.
struct Served {
  const Asset* asset = nullptr;
  std::string body;
  std::string_view mime;
  std::optional<std::string> policy;  // for HTML files
};
Served serve(const AssetSet& set, std::string_view policy, std::string_view path);

}  // namespace pelko::assets
