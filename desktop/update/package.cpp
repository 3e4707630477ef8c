#include "desktop/update/package.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/files.hpp"

namespace pelko::update {
namespace {

constexpr std::size_t kBlock = 512;

// A numeric header field: octal digits, space or NUL padded (or the base-256 form of large
// sizes, top bit of the first byte set).
std::uint64_t header_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    std::uint64_t value = static_cast<unsigned char>(field[0]) & 0x7f;
    for (char c : field.substr(1)) {
      if (value >> 56) fail("invalid tar archive: size out of range");
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) fail("invalid tar archive: size out of range");
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') fail("invalid tar archive: bad number field");
  return value;
}

std::string_view c_string(std::string_view field) { return field.substr(0, field.find('\0')); }

// "path=..." of a pax extended header ("LEN path=VALUE\n" records).
std::optional<std::string> pax_path(std::string_view records) {
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t length = std::strtoull(std::string(records.substr(0, space)).c_str(), nullptr, 10);
    if (length <= space || length > records.size()) break;
    std::string_view record = records.substr(space + 1, length - space - 2);
    if (record.starts_with("path=")) return std::string(record.substr(5));
    records.remove_prefix(length);
  }
  return std::nullopt;
}

bool names_appimage(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.size() > 9 && base.ends_with(".AppImage");
}

}  // namespace

std::string gunzip(std::string_view bytes, std::uint64_t limit) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip wrapper, not a raw zlib one.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fail("gzip: cannot start inflating");
  std::string out;
  std::string chunk(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk.data(), chunk.size() - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      fail("gzip: more than {} bytes once inflated", limit);
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // another member follows
    }
  }
  std::string reason = z.msg ? z.msg : "truncated stream";
  inflateEnd(&z);
  if (rc != Z_STREAM_END) fail("gzip: {}", reason);
  return out;
}

std::string appimage_entry(std::string_view tar) {
  std::optional<std::string> long_name;
  std::size_t at = 0;
  while (at + kBlock <= tar.size()) {
    std::string_view header = tar.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;  // end of archive
    std::uint64_t size = header_number(header.substr(124, 12));
    char type = header[156];
    at += kBlock;
    if (size > tar.size() - at) fail("invalid tar archive: truncated entry");
    std::string_view data = tar.substr(at, size);
    at += (size + kBlock - 1) / kBlock * kBlock;
    if (type == 'L') {  // GNU: the next entry's long name
      long_name = std::string(c_string(data));
      continue;
    }
    if (type == 'x') {  // pax: the next entry's attributes
      long_name = pax_path(data);
      continue;
    }
    std::string name;
    if (long_name) {
      name = *long_name;
    } else {
      std::string_view prefix = c_string(header.substr(345, 155));
      name = (prefix.empty() ? "" : std::string(prefix) + "/") + std::string(c_string(header.substr(0, 100)));
    }
    long_name.reset();
    if ((type == '0' || type == '\0') && names_appimage(name)) return std::string(data);
  }
  fail("binary for the current target not found in the archive");
}

std::string appimage_of(std::string_view package) {
  if (package.starts_with("\x1f\x8b\x08")) return appimage_entry(gunzip(package));
  return std::string(package);
}

std::filesystem::path running_appimage() {
  const char* named = std::getenv("APPIMAGE");
  if (!named || !*named)
    fail("APPIMAGE n'est pas défini : Pelko ne tourne pas depuis une AppImage");
  return with_context(fmt::format("AppImage introuvable : {}", named),
                      [&] { return std::filesystem::canonical(named); });
}

void replace_file(const std::filesystem::path& target, std::string_view image) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) files::throw_errno(target.string());
  files::write_atomic(target, image, st.st_mode & 07777);
}

}  // namespace pelko::update
