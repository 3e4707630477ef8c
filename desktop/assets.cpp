/*
 * Answers a request path with a file's bytes, its content type and, for HTML, a page policy.
 * Control runs through serve: lookup picks the stored file, decompress inflates it, and the stored
 * path then decides the type and whether page_policy is called. The policy text is cut into
 * directives, its script directive is extended with hash sources, and the parts are joined again.
 * Nothing is cached or changed between calls, so each request decompresses anew. The result points
 * into the set, which must outlive it.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace pelko::assets {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view trim_blanks(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Empty pieces are dropped, so "a; ;b;" gives "a" and "b". The loop still runs when start equals
// the size, which covers an empty policy or a trailing ";", and ends because the last piece sets
// start to size + 1.
std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto d = trim_blanks(policy.substr(start, end - start));
    if (!d.empty()) out.emplace_back(d);
    start = end + 1;
  }
  return out;
}

// Compares whole space-separated words, so a longer word that merely contains the source does not
// count as a match.
bool has_source(std::string_view directive, std::string_view source) {
  std::size_t at = 0;
  while (at < directive.size()) {
    auto end = directive.find(' ', at);
    if (end == std::string_view::npos) end = directive.size();
    if (directive.substr(at, end - at) == source) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

const Asset* AssetSet::find(std::string_view path) const {
  auto it = std::find_if(files.begin(), files.end(), [&](const Asset& a) { return a.path == path; });
  return it == files.end() ? nullptr : &*it;
}

std::string decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream longer than the
  // declared size fails for lack of room; a shorter one is caught by comparing the two sizes.
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(),
                                        reinterpret_cast<const std::uint8_t*>(asset.brotli.data()),
                                        &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    throw std::runtime_error("damaged embedded file " + asset.path);
  return out;
}

// For "docs" the order tried is "/docs", "/docs.html", "/docs/index.html". An unknown path
// therefore yields the start page rather than an error, and the exception is left for a set
// without one. The reference returned belongs to the set, not to the temporary candidates.
const Asset& lookup(const AssetSet& set, std::string_view path) {
  std::string requested = path.empty() ? "/index.html" : std::string(path);
  if (!requested.starts_with('/')) requested.insert(0, "/");
  for (const auto& candidate : {requested, requested + ".html", requested + "/index.html"})
    if (const Asset* a = set.find(candidate)) return *a;
  if (const Asset* index = set.find("/index.html")) return *index;
  throw std::logic_error("the embedded set has no /index.html");
}

std::string with_script_sources(std::string_view policy, const std::vector<std::string>& sources) {
  if (sources.empty()) return std::string(policy);
  auto directives = split_directives(policy);
  auto script = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
    // The name must stand alone or be followed by a space, so a directive such as
    // "script-src-elem" is not mistaken for this one.
    return d == "script-src" || d.starts_with("script-src ");
  });
  // Inserting can move the vector's storage, so the iterator is taken from the insert's result.
  if (script == directives.end()) script = directives.insert(directives.end(), "script-src");
  // Goes right after the name, ahead of existing sources: "script-src x" with hash h becomes
  // "script-src 'self' x h".
  if (!has_source(*script, "'self'")) script->insert(std::string_view("script-src").size(), " 'self'");
  for (const auto& s : sources) *script += " " + s;
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

std::string page_policy(const AssetSet& set, std::string_view policy, const Asset& page) {
  std::vector<std::string> sources;
  if (auto own = set.page_hashes.find(page.path); own != set.page_hashes.end())
    sources = own->second;
  sources.insert(sources.end(), set.global_hashes.begin(), set.global_hashes.end());
  return with_script_sources(policy, sources);
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The comparison is case-sensitive, and an unlisted ending gets the generic binary type.
  for (const auto& [ext, type] : kTypes)
    if (ends_with(path, ext)) return type;
  return "application/octet-stream";
}

Served serve(const AssetSet& set, std::string_view policy, std::string_view path) {
  const Asset& asset = lookup(set, path);
  // The type comes from the stored path, not the requested one: "/docs" answered by "/docs.html"
  // is still sent as HTML.
  Served out{&asset, decompress(asset), mime_type(asset.path), std::nullopt};
  if (ends_with(asset.path, ".html")) out.policy = page_policy(set, policy, asset);
  return out;
}

}  // namespace pelko::assets
