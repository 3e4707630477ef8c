/*
 * Turns a folder of web files into C++ source text. pack_folder reads and compresses each regular
 * file, sorts the results by path and derives the script hashes from the uncompressed bytes;
 * assets_source then prints that Pack as byte arrays and a table that refers to them. The icon and
 * key writers need no Pack and share only the literal writing and the header line with it.
 * Failures to read or compress are thrown as runtime_error, so no partial Pack is returned.
 */
#include "desktop/gen/asset_pack.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace pelko::assets::gen {
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Handles ASCII only and ignores the locale, unlike std::tolower; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` holds at `at` the ASCII word, written in lower case, in any case.
bool starts_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[at + k]) != word[k]) return false;
  return true;
}

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (starts_ci(hay, i, needle)) return i;
  return std::string_view::npos;
}

// The '>' that ends the tag opened at `from`, skipping quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t from) {
  // Holds the quote character that is open, so only the same kind closes it: the '>' inside
  // data-x="a>b" is passed over and the one after the closing quote is returned.
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // CRLF counts as one break, and so does a lone CR: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A string literal of the bytes, split into lines.
void write_literal(std::ostringstream& out, std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  out << "\n    \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Adjacent pieces are joined by the compiler: 100 bytes give pieces of 40, 40 and 20. Every
    // byte is escaped, so no plain hex digit can follow a \x escape and be absorbed into it.
    if (i && i % 40 == 0) out << "\"\n    \"";
    auto b = static_cast<unsigned char>(bytes[i]);
    out << "\\x" << hex[b >> 4] << hex[b & 15];
  }
  out << '"';
}

// Texts go in as escaped literals: paths and hash sources carry no quote, but a file name
// may.
std::string quoted(std::string_view text) {
  std::ostringstream out;
  write_literal(out, text);
  return out.str();
}

constexpr const char* kHeader = "// Generated at build time by pelko-assets-gen; not to be edited.\n";

}  // namespace

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock ends its output with a NUL, hence the extra byte, which the resize to n cuts
  // off. A 32-byte digest needs 4 * 11 + 1 = 45 bytes and yields 44 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64({reinterpret_cast<const char*>(digest), sizeof digest}) + "'";
}

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // Passed in as the room in `out`, and set by the encoder to the bytes written.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // Comments are skipped whole, so a script tag inside one yields nothing; an unclosed comment
    // ends the scan.
    if (html.compare(at, 4, "<!--") == 0) {
      auto close = html.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    // The character after the name must end it, so an element called "scripts" or "script-x" is
    // not taken for a script.
    bool script = starts_ci(html, at, "<script") && at + 7 < html.size() &&
                  std::string_view(" \t\r\n\f/>").find(html[at + 7]) != std::string_view::npos;
    if (!script) {
      ++at;
      continue;
    }
    auto open_end = tag_end(html, at + 7);
    if (open_end == std::string_view::npos) break;
    auto close = find_ci(html, "</script", open_end + 1);
    // An unclosed script runs to the end of the text.
    if (close == std::string_view::npos) close = html.size();
    auto text = html.substr(open_end + 1, close - open_end - 1);
    if (!text.empty()) out.push_back(normalise_newlines(text));
    // Resumes at the closing tag, past the code, so a script tag written inside the code's own
    // strings is not read as a new element.
    at = close;
  }
  return out;
}

Pack pack_folder(const fs::path& folder) {
  Pack pack;
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) found.push_back(entry.path());
  for (const auto& p : found) {
    PackedFile file;
    file.path = "/" + fs::relative(p, folder).generic_string();
    file.bytes = read_file(p);
    file.compressed = brotli(file.bytes);
    pack.files.push_back(std::move(file));
  }
  // Directory iteration has no fixed order. Sorting comes before the hashing so that global_hashes
  // follows path order too.
  std::sort(pack.files.begin(), pack.files.end(),
            [](const PackedFile& a, const PackedFile& b) { return a.path < b.path; });
  for (const auto& file : pack.files) {
    // Script files are hashed as their raw bytes, inline code only after its line breaks are
    // normalised.
    if (ends_with(file.path, ".js")) pack.global_hashes.push_back(hash_source(file.bytes));
    if (ends_with(file.path, ".html")) {
      // operator[] creates the entry even when the page has no inline script, so such a page is
      // listed with no hashes.
      auto& hashes = pack.page_hashes[file.path];
      for (const auto& script : inline_scripts(file.bytes)) hashes.push_back(hash_source(script));
    }
  }
  return pack;
}

std::string assets_source(const Pack& pack) {
  std::ostringstream out;
  out << kHeader << "#include \"desktop/assets.hpp\"\n\nnamespace pelko::assets {\nnamespace {\n";
  // The index names the array, and the table rows below refer to it by the same index, so both
  // loops must walk the files in the same order.
  for (std::size_t i = 0; i < pack.files.size(); ++i) {
    out << "\n// " << pack.files[i].path << "\nconstexpr char kFile" << i << "[] =";
    write_literal(out, pack.files[i].compressed);
    out << ";\n";
  }
  out << "\n}  // namespace\n\nconst AssetSet& embedded() {\n  static const AssetSet set{\n    {";
  // sizeof counts the literal's closing NUL, so 1 is taken off; compressed data may hold zero
  // bytes, which rules out strlen. The last number is the uncompressed size.
  for (std::size_t i = 0; i < pack.files.size(); ++i)
    out << "\n     {" << quoted(pack.files[i].path) << ", {kFile" << i << ", sizeof kFile" << i
        << " - 1}, " << pack.files[i].bytes.size() << "},";
  out << "},\n    {";
  for (const auto& h : pack.global_hashes) out << quoted(h) << ",";
  out << "},\n    {";
  for (const auto& [path, hashes] : pack.page_hashes) {
    out << "\n     {" << quoted(path) << ", {";
    for (const auto& h : hashes) out << quoted(h) << ",";
    out << "}},";
  }
  out << "},\n  };\n  return set;\n}\n\n}  // namespace pelko::assets\n";
  return out.str();
}

// The pixels are embedded uncompressed: stored as a char literal and viewed as unsigned char by
// the generated function.
std::string icon_source(const std::vector<unsigned char>& rgba) {
  std::ostringstream out;
  out << kHeader << "#include \"desktop/context.hpp\"\n\nnamespace pelko {\nnamespace {\n"
      << "constexpr char kIcon[] =";
  write_literal(out, {reinterpret_cast<const char*>(rgba.data()), rgba.size()});
  out << ";\n}  // namespace\n\nstd::span<const unsigned char> default_icon_rgba() {\n"
      << "  return {reinterpret_cast<const unsigned char*>(kIcon), sizeof kIcon - 1};\n}\n\n"
      << "}  // namespace pelko\n";
  return out.str();
}

std::string pubkey_source(std::string_view pubkey_base64) {
  std::ostringstream out;
  out << kHeader << "#include \"desktop/context.hpp\"\n\nnamespace pelko {\n\n"
      << "std::string_view builtin_update_pubkey() {\n  return" << quoted(pubkey_base64)
      << ";\n}\n\n}  // namespace pelko\n";
  return out.str();
}

}  // namespace pelko::assets::gen
