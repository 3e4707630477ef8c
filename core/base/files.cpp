#include "core/base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#include <linux/types.h>
struct open_how {
  __u64 flags;
  __u64 mode;
  __u64 resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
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

struct stat stat_of(int fd, const fs::path& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_errno(shown.string());
  return st;
}

// The kind of what `fd` is open on; fails as `shown`.
mode_t kind_of(int fd, const fs::path& shown) { return stat_of(fd, shown).st_mode & S_IFMT; }

void expect_regular(const struct stat& st, const fs::path& shown) {
  if ((st.st_mode & S_IFMT) != S_IFREG) throw Error(shown.string(), Error("not a regular file"));
}

void expect_regular(int fd, const fs::path& shown) { expect_regular(stat_of(fd, shown), shown); }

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
  expect_regular(fd.get(), shown);
  return fd;
}

// The names of the folder open as `fd` (taken over), in ascending byte order.
std::vector<std::string> names_in(Fd listed, const fs::path& shown) {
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

// The folder a resolution below it starts from; nullopt when it does not exist.
std::optional<Fd> open_base(const fs::path& base) {
  Fd at(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() >= 0) return at;
  if (errno == ENOENT) return std::nullopt;
  throw_errno(base.string());
}

// Opens `relative` below the folder `at` with `flags`, the kernel resolving every link and ".."
// without ever leaving that folder. nullopt when something on the way does not exist.
std::optional<Fd> open_beneath(int at, const fs::path& relative, int flags, const fs::path& base,
                               const fs::path& shown) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = relative.empty() ? "." : relative.c_str();
  long fd;
  do fd = ::syscall(SYS_openat2, at, name, &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (errno == ENOENT) return std::nullopt;
  if (errno == EXDEV)
    throw NotBeneath(shown, fmt::format("{} sort de {}", shown.string(), base.string()));
  throw_errno(shown.string());
}

std::optional<Fd> open_below(const fs::path& base, const fs::path& relative, int flags) {
  std::optional<Fd> at = open_base(base);
  if (!at) return std::nullopt;
  return open_beneath(at->get(), relative, flags, base, base / relative);
}

// The target of `name` in the folder `dir` when it is a symbolic link.
std::optional<std::string> link_target(int dir, const fs::path& name, const fs::path& shown) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) {
    if (errno == EINVAL || errno == ENOENT) return std::nullopt;
    throw_errno(shown.string());
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool exists_at(int dir, const fs::path& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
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
  return names_in(std::move(listed), shown);
}

NotBeneath::NotBeneath(fs::path path, std::string message)
    : Error(std::move(message)), path_(std::move(path)) {}

std::optional<FileRead> read_beneath(const fs::path& base, const fs::path& relative,
                                     std::size_t limit) {
  fs::path shown = base / relative;
  // O_NONBLOCK: a fifo there must not hang the reader before it is turned away.
  std::optional<Fd> fd = open_below(base, relative, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st = stat_of(fd->get(), shown);
  expect_regular(st, shown);
  return FileRead{read_all(fd->get(), shown, limit), {st.st_dev, st.st_ino}};
}

std::optional<FoundPath> find_beneath(const fs::path& base, const fs::path& relative) {
  std::optional<Fd> fd = open_below(base, relative, O_PATH);
  if (!fd) return std::nullopt;
  struct stat st = stat_of(fd->get(), base / relative);
  return FoundPath{st.st_mode & S_IFMT, {st.st_dev, st.st_ino}};
}

std::optional<std::vector<std::string>> list_beneath(const fs::path& base,
                                                     const fs::path& relative) {
  std::optional<Fd> dir = open_below(base, relative, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::nullopt;
  return names_in(std::move(*dir), base / relative);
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

namespace {

// write_atomic of `name` in the folder `dir` (AT_FDCWD with a whole path); `shown` names it.
void replace_at(int dir, const fs::path& name, std::string_view bytes, std::optional<mode_t> mode,
                const fs::path& shown) {
  fs::path tmp = temporary_path(name);
  fs::path tmp_shown = temporary_path(shown);
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 mode.value_or(0666)));
  if (fd.get() < 0) throw_errno(tmp_shown.string());
  try {
    // The umask may have narrowed a given mode; it is set before the file takes its name.
    if (mode && ::fchmod(fd.get(), *mode) != 0) throw_errno(tmp_shown.string());
    write_all(fd.get(), bytes, tmp_shown);
    if (::fsync(fd.get()) != 0) throw_errno(tmp_shown.string());
    if (::close(fd.release()) != 0) throw_errno(tmp_shown.string());
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) throw_errno(shown.string());
  } catch (...) {
    ::unlinkat(dir, tmp.c_str(), 0);
    throw;
  }
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  replace_at(AT_FDCWD, path, bytes, mode, path);
}

void write_beneath(const fs::path& base, const fs::path& relative, std::string_view bytes) {
  const fs::path shown = base / relative;
  std::optional<Fd> at = open_base(base);
  if (!at) {
    errno = ENOENT;
    throw_errno(base.string());
  }
  // Each link met is replaced by its target, resolved from the link's own folder, until the
  // name is no link: that file's folder is where the new file takes its name.
  fs::path path = relative;
  for (int links = 0;; ++links) {
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
      fail("{} n'est pas un fichier", shown.string());
    std::optional<Fd> dir =
        open_beneath(at->get(), path.parent_path(), O_PATH | O_DIRECTORY, base, shown);
    if (!dir) {
      errno = ENOENT;
      throw_errno(shown.string());
    }
    std::optional<std::string> target = link_target(dir->get(), name, shown);
    if (!target) {
      if (links > 0 && !exists_at(dir->get(), name))
        throw NotBeneath(shown, fmt::format("{} mène à un fichier absent", shown.string()));
      replace_at(dir->get(), name, bytes, std::nullopt, shown);
      return;
    }
    if (links == kMaxLinks) {
      errno = ELOOP;
      throw_errno(shown.string());
    }
    if (fs::path(*target).is_absolute())
      throw NotBeneath(shown, fmt::format("{} sort de {}", shown.string(), base.string()));
    path = path.parent_path() / *target;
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
