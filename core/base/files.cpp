#include "core/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/error.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"

namespace pelko::files {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// The file's bytes, at most `limit` of them, in pieces of at most 64 KiB.
void read_fd_pieces(int fd, const fs::path& path, std::size_t limit,
                    const std::function<void(std::string_view)>& sink) {
  char buf[65536];
  while (limit > 0) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path.string());
    }
    if (n == 0) break;
    sink({buf, static_cast<std::size_t>(n)});
    limit -= static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd, const fs::path& path, std::size_t limit = std::string::npos) {
  std::string out;
  read_fd_pieces(fd, path, limit, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

// The kind of what `fd` is open on; fails as `shown`.
mode_t kind_of(int fd, const fs::path& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_errno(shown.string());
  return st.st_mode & S_IFMT;
}

// Opens the folders of `relative` below `base` one after the other, each from the one before
// and none through a link (O_PATH with O_NOFOLLOW opens a link itself, which fstat then
// shows). A missing one is made when `make`, else the walk ends with nullopt.
std::optional<Fd> open_real_dirs(const fs::path& base, const fs::path& relative, bool make) {
  Fd at(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    if (errno == ENOENT && !make) return std::nullopt;
    throw_errno(base.string());
  }
  fs::path shown = base;
  for (const fs::path& part : relative) {
    if (part == "." || part.empty()) continue;
    shown /= part;
    if (part == ".." || part.has_root_directory())
      fail("{} sort de {}", shown.string(), base.string());
    auto open_part = [&] {
      return ::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    };
    int fd = open_part();
    if (fd < 0 && errno == ENOENT) {
      if (!make) return std::nullopt;
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        throw_errno(shown.string());
      fd = open_part();
    }
    if (fd < 0) throw_errno(shown.string());
    Fd next(fd);
    mode_t kind = kind_of(next.get(), shown);
    if (kind == S_IFLNK) throw LinkFound(shown);
    if (kind != S_IFDIR) fail("{} n'est pas un dossier", shown.string());
    at = std::move(next);
  }
  return at;
}

// Opens the regular file `name` of the folder `dir` for reading; nullopt when it does not
// exist. O_NONBLOCK: a fifo planted there must not hang the reader before fstat turns it away.
std::optional<Fd> open_regular(int dir, const fs::path& name, const fs::path& shown) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) throw LinkFound(shown);
    throw_errno(shown.string());
  }
  if (kind_of(fd.get(), shown) != S_IFREG)
    throw Error(shown.string(), Error("not a regular file"));
  return fd;
}

// write_atomic's temporary files: the file's name, the mark and random hexadecimal digits.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryBytes = 6;  // two digits each

bool is_temporary_name(std::string_view name) {
  constexpr std::size_t kDigits = 2 * kTemporaryBytes;
  if (name.size() <= kTemporaryMark.size() + kDigits) return false;
  std::string_view digits = name.substr(name.size() - kDigits);
  std::string_view mark = name.substr(name.size() - kDigits - kTemporaryMark.size(),
                                      kTemporaryMark.size());
  return mark == kTemporaryMark && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

void throw_errno(const std::string& context) {
  throw Error(context, Error(std::strerror(errno)));
}

std::string read(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(path.string());
  return read_all(fd.get(), path);
}

LinkFound::LinkFound(fs::path link)
    : Error(fmt::format("{} est un lien symbolique", link.string())), link_(std::move(link)) {}

std::optional<std::string> read_regular(const fs::path& base, const fs::path& relative,
                                        std::size_t limit) {
  fs::path shown = base / relative;
  std::optional<Fd> dir = open_real_dirs(base, relative.parent_path(), false);
  if (!dir) return std::nullopt;
  std::optional<Fd> file = open_regular(dir->get(), relative.filename(), shown);
  if (!file) return std::nullopt;
  return read_all(file->get(), shown, limit);
}

std::optional<std::vector<std::string>> list_real_dir(const fs::path& base,
                                                      const fs::path& relative) {
  fs::path shown = base / relative;
  std::optional<Fd> dir = open_real_dirs(base, relative, false);
  if (!dir) return std::nullopt;
  // An O_PATH descriptor cannot be listed: the folder is opened again, from itself.
  Fd listed(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listed.get() < 0) throw_errno(shown.string());
  DIR* stream = ::fdopendir(listed.get());
  if (!stream) throw_errno(shown.string());
  listed.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(stream)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int failed = errno;
  ::closedir(stream);
  if (failed != 0) {
    errno = failed;
    throw_errno(shown.string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  return read(path);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_pieces(const fs::path& path, const std::function<void(std::string_view)>& sink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(path.string());
  read_fd_pieces(fd.get(), path, std::string::npos, sink);
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp += std::string(kTemporaryMark) + random_hex(kTemporaryBytes);
  return tmp;
}

void write_atomic(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  fs::path tmp = temporary_path(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               mode.value_or(0666)));
  if (fd.get() < 0) throw_errno(tmp.string());
  try {
    // The umask may have narrowed a given mode; it is set before the file takes its name.
    if (mode && ::fchmod(fd.get(), *mode) != 0) throw_errno(tmp.string());
    write_all(fd.get(), bytes, tmp);
    if (::fsync(fd.get()) != 0) throw_errno(tmp.string());
    if (::close(fd.release()) != 0) throw_errno(tmp.string());
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void remove_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_name(it->path().filename().native())) continue;
    std::error_code kind;
    // A link of that name is nobody's temporary: never followed, never removed.
    if (it->symlink_status(kind).type() == fs::file_type::regular) ::unlink(it->path().c_str());
  }
}

std::string fit_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::size_t dot = name.rfind('.');
  std::string_view extension;
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot < max_bytes)
    extension = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - extension.size());
  return first_bytes(stem, max_bytes - extension.size()) + std::string(extension);
}

void append_line(const fs::path& path, std::string_view line) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) throw_errno(path.string());
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  write_all(fd.get(), whole, path);
}

bool create_exclusive(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    throw_errno(path.string());
  }
  write_all(fd.get(), bytes, path);
  return true;
}

bool exists(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_regular(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool present(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw_errno(path.string());
}

void create_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw Error(path.string(), Error(ec.message()));
}

fs::path check_real_dirs(const fs::path& base, const fs::path& relative) {
  open_real_dirs(base, relative, false);
  return base / relative;
}

fs::path make_real_dirs(const fs::path& base, const fs::path& relative) {
  open_real_dirs(base, relative, true);
  return base / relative;
}

}  // namespace pelko::files
