/*
 * Turns a downloaded package into the file at the target path. install_package looks at the
 * package's first bytes: a plain AppImage is renamed over the target, while an archive is unpacked
 * into a second StagedFile that is renamed instead. Unpacking is push-driven: the archive's pieces
 * go to Gunzip, its output to TarReader, and the chosen entry's data to the caller's sink. Both
 * stages keep their state between pieces, so input may be cut anywhere, and both need finish() at
 * the end, because feed() cannot tell a pause from a truncated stream.
 */
#include "desktop/update/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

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
      // The shift below would push out the top byte, so it must still be zero.
      if (value >> 56) fail("invalid tar archive: size out of range");
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  // Octal "00000001750" gives 1000. An empty or all-padding field gives 0.
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) fail("invalid tar archive: size out of range");
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') fail("invalid tar archive: bad number field");
  return value;
}

// A field filled to its full width has no NUL; find then returns npos and the whole field is kept.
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
  // ".AppImage" is 9 characters long, so a file named just that does not count.
  return base.size() > 9 && base.ends_with(".AppImage");
}

// Inflates a gzip stream fed piece by piece, members one after the other.
class Gunzip {
 public:
  Gunzip(const Sink& sink, std::uint64_t limit) : sink_(sink), limit_(limit) {
    // 16 + MAX_WBITS: a gzip wrapper, not a raw zlib one.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) fail("gzip: cannot start inflating");
  }
  ~Gunzip() { inflateEnd(&z_); }
  // zlib's inflate state points back to its z_stream, and a copy would also free that state twice.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  void feed(std::string_view in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      // The reset waits for more input, so a stream that stops right after a member stays ended,
      // which finish() checks.
      if (ended_) {
        if (z_.avail_in == 0) return;
        inflateReset(&z_);  // another member follows
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        fail("gzip: {}", z_.msg ? z_.msg : "invalid stream");
      std::size_t produced = out_.size() - z_.avail_out;
      inflated_ += produced;
      // Counted over all members and checked before the hand-off, so the sink gets no byte past
      // the limit.
      if (inflated_ > limit_) fail("gzip: more than {} bytes once inflated", limit_);
      if (produced) sink_({out_.data(), produced});
      // With the input used up but the output buffer full, zlib may still hold bytes, so the loop
      // goes round again; Z_BUF_ERROR then means there were none.
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR || (z_.avail_in == 0 && z_.avail_out != 0)) {
        return;  // everything given was taken
      }
    }
  }

  // An empty input fails here too, since no member has ended.
  void finish() const {
    if (!ended_) fail("gzip: truncated stream");
  }

 private:
  const Sink& sink_;
  std::uint64_t limit_;
  z_stream z_{};
  std::string out_ = std::string(1 << 16, '\0');
  std::uint64_t inflated_ = 0;
  bool ended_ = false;
};

// Reads a tar stream fed piece by piece and hands on the data of its first regular entry
// named "*.AppImage"; what follows that entry is not looked at.
class TarReader {
 public:
  explicit TarReader(const Sink& sink) : sink_(sink) {}

  void feed(std::string_view in) {
    while (!in.empty() && !done_) {
      // Both counters at zero mean the stream stands at a header block; otherwise the entry's data
      // comes first, then its padding.
      if (left_ == 0 && skip_ == 0) {
        take_header(in);
      } else if (left_ > 0) {
        take_data(in);
      } else {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in.size()));
        skip_ -= n;
        in.remove_prefix(n);
      }
    }
  }

  void finish() const {
    if (found_ && left_ == 0) return;
    if (left_ > 0) fail("invalid tar archive: truncated entry");
    fail("binary for the current target not found in the archive");
  }

 private:
  enum class Kind { Skip, LongName, Pax, AppImage };

  // Gathers one 512-byte header, over several calls if need be, then sets up the state for the
  // entry's data.
  void take_header(std::string_view& in) {
    std::size_t n = std::min(kBlock - header_.size(), in.size());
    header_.append(in.substr(0, n));
    in.remove_prefix(n);
    if (header_.size() < kBlock) return;
    std::string_view header = header_;
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      done_ = true;  // end of archive
      return;
    }
    std::uint64_t size = header_number(header.substr(124, 12));
    char type = header[156];
    kind_ = Kind::Skip;
    if (type == 'L') {  // GNU: the next entry's long name
      kind_ = Kind::LongName;
    } else if (type == 'x') {  // pax: the next entry's attributes
      kind_ = Kind::Pax;
    } else {
      std::string name;
      // A name from a preceding 'L' or 'x' entry wins over the header's own, which is limited to a
      // 155-byte prefix and a 100-byte name.
      if (long_name_) {
        name = *long_name_;
      } else {
        std::string_view prefix = c_string(header.substr(345, 155));
        name = (prefix.empty() ? "" : std::string(prefix) + "/") +
               std::string(c_string(header.substr(0, 100)));
      }
      // Such a name holds for one entry, whether or not that entry is taken.
      long_name_.reset();
      if ((type == '0' || type == '\0') && names_appimage(name)) {
        kind_ = Kind::AppImage;
        found_ = true;
      }
    }
    // `header` is a view of header_, so this has to come after the last field is read.
    header_.clear();
    collected_.clear();
    left_ = size;
    // Data is padded to whole blocks: a size of 1000 gives 1024 - 1000 = 24 bytes to skip.
    skip_ = (size + kBlock - 1) / kBlock * kBlock - size;
    // An entry without data never reaches take_data, so it is closed here.
    if (left_ == 0) end_of_data();
  }

  void take_data(std::string_view& in) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
    std::string_view piece = in.substr(0, n);
    if (kind_ == Kind::AppImage) sink_(piece);
    if (kind_ == Kind::LongName || kind_ == Kind::Pax) collected_.append(piece);
    left_ -= n;
    in.remove_prefix(n);
    if (left_ == 0) end_of_data();
  }

  void end_of_data() {
    if (kind_ == Kind::LongName) long_name_ = std::string(c_string(collected_));
    if (kind_ == Kind::Pax) long_name_ = pax_path(collected_);
    if (kind_ == Kind::AppImage) done_ = true;
  }

  // Held by reference: the sink must outlive the reader.
  const Sink& sink_;
  std::string header_;
  std::string collected_;  // the data of a long name or pax entry
  std::optional<std::string> long_name_;
  Kind kind_ = Kind::Skip;
  std::uint64_t left_ = 0;  // data bytes of the entry still to come
  std::uint64_t skip_ = 0;  // padding after them
  bool found_ = false;
  bool done_ = false;
};

// A file shorter than three bytes counts as not compressed.
bool starts_with_gzip(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) files::throw_errno(file.string());
  char bytes[3];
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  return n == 3 && std::string_view(bytes, 3) == "\x1f\x8b\x08";
}

}  // namespace

StagedFile::StagedFile(const std::filesystem::path& target)
    : target_(target), path_(files::temporary_path(target)) {
  // O_EXCL refuses a name already in use. If opening fails the destructor does not run, so that
  // other file is not unlinked.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) files::throw_errno(path_.string());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_) {
  // A moved-from path has no specified value; it is cleared so that the other destructor does not
  // unlink the file now owned here.
  other.path_.clear();
  other.fd_ = -1;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void StagedFile::write(std::string_view bytes) { files::write_all(fd_, bytes, path_); }

// Mode and contents are flushed before the rename, so the target's name does not come to point at
// unwritten data. If a step throws, path_ is still set and the destructor removes the file.
void StagedFile::replace_target(mode_t mode) {
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) files::throw_errno(path_.string());
  // Given up before close, so that a failing close is not repeated by the destructor.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) files::throw_errno(path_.string());
  if (::rename(path_.c_str(), target_.c_str()) != 0) files::throw_errno(target_.string());
  path_.clear();
}

void unpack_archive(const std::filesystem::path& archive, const Sink& sink, std::uint64_t limit) {
  TarReader tar(sink);
  // A named Sink, because Gunzip keeps a reference to it. The caller's sink receives data before
  // the stream's end has been checked, so its output counts only once this function returns.
  Sink into_tar = [&tar](std::string_view bytes) { tar.feed(bytes); };
  Gunzip gzip(into_tar, limit);
  files::read_pieces(archive, [&gzip](std::string_view bytes) { gzip.feed(bytes); });
  // Asked first, so that a cut download is reported as a truncated gzip stream and not as a tar
  // error.
  gzip.finish();
  tar.finish();
}

std::filesystem::path running_appimage() {
  const char* named = std::getenv("APPIMAGE");
  if (!named || !*named)
    fail("APPIMAGE n'est pas défini : Pelko ne tourne pas depuis une AppImage");
  // Links are resolved because a rename onto a link would replace the link and not the file behind
  // it.
  return with_context(fmt::format("AppImage introuvable : {}", named),
                      [&] { return std::filesystem::canonical(named); });
}

void install_package(const std::filesystem::path& target, StagedFile package) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) files::throw_errno(target.string());
  // Keeps the permission bits and drops the file type.
  const mode_t mode = st.st_mode & 07777;
  if (!starts_with_gzip(package.path())) {
    package.replace_target(mode);
    return;
  }
  // If unpacking throws, `image` removes its partial file, and `package` removes the archive on
  // either way out.
  StagedFile image(target);
  unpack_archive(package.path(), [&image](std::string_view bytes) { image.write(bytes); });
  image.replace_target(mode);
}

}  // namespace pelko::update
