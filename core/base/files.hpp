// Files: whole-file reads, atomic whole-file writes and whole-line appends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace pelko::files {

namespace fs = std::filesystem;

// Whole file as bytes; throws with the system's message.
std::string read(const fs::path& path);
// nullopt when the file does not exist; other failures throw.
std::optional<std::string> read_if_exists(const fs::path& path);
// A symbolic link met where a real file or folder was wanted ("{} est un lien symbolique").
class LinkFound : public Error {
 public:
  explicit LinkFound(fs::path link);
  const fs::path& link() const { return link_; }

 private:
  fs::path link_;
};

// The regular file `relative` below `base`, reached through real folders only: neither the
// file nor any folder of `relative` may be a symbolic link, and each is opened from the one
// before, so a link swapped in meanwhile is not followed either. At most `limit` bytes, from
// the start. nullopt when something on the way does not exist. A link fails with LinkFound
// naming it; a folder of `relative` that is none ("{} n'est pas un dossier"), a file that is
// not regular (a folder, a fifo, a device) and the system's errors fail as well.
std::optional<std::string> read_regular(const fs::path& base, const fs::path& relative,
                                        std::size_t limit = std::string::npos);
// The names in the folder `relative` below `base`, reached as read_regular reaches a file,
// in ascending byte order; the entries themselves are neither followed nor examined. nullopt
// when the folder does not exist; fails as read_regular does.
std::optional<std::vector<std::string>> list_real_dir(const fs::path& base,
                                                      const fs::path& relative);

// A path below a folder that does not stay there: it climbs out, or a symbolic link on the way
// leads out (absolute links always do) or, for a write, to no file at all.
class NotBeneath : public Error {
 public:
  NotBeneath(fs::path path, std::string message);
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Which file a descriptor is open on.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileKey&) const = default;
};
struct FileRead {
  std::string bytes;
  FileKey key;
};
struct FoundPath {
  mode_t kind = 0;  // S_IFDIR, S_IFREG, ...
  FileKey key;
};

// `relative` below `base` resolved by the kernel, its links followed as long as they stay
// below `base` (openat2 with RESOLVE_BENEATH): a repository may link its files to one another,
// never to the user's. Each fails with NotBeneath when the path leads out, and gives nullopt
// when something on the way does not exist (a link to nothing included).
// The regular file's first `limit` bytes; a file that is not regular fails.
std::optional<FileRead> read_beneath(const fs::path& base, const fs::path& relative,
                                     std::size_t limit = std::string::npos);
// What is there.
std::optional<FoundPath> find_beneath(const fs::path& base, const fs::path& relative);
// The folder's names, in ascending byte order.
std::optional<std::vector<std::string>> list_beneath(const fs::path& base,
                                                     const fs::path& relative);
// write_atomic on the file that `relative` names below `base`: through the links that lead to
// an existing file below `base`, in that file's folder, so that the links stay. A link that
// leads out or to nothing is not written over (NotBeneath); a missing file without a link is
// created.
void write_beneath(const fs::path& base, const fs::path& relative, std::string_view bytes);

// The file's bytes in order, in pieces of at most 64 KiB, for files too large to hold.
void read_pieces(const fs::path& path, const std::function<void(std::string_view)>& sink);

// All of `bytes` written to `fd` (short writes and interruptions resumed); a failure throws
// with `path` as its context.
void write_all(int fd, std::string_view bytes, const fs::path& path);

// Writes a temporary file in the same folder, flushes it and renames it over `path`, so a
// crash never leaves half a file and the mode is right from the start. The rename replaces
// a symbolic link at `path` instead of following it. With a `mode` (secrets: 0600) the file
// gets exactly that mode whatever the umask; without one it gets the mode of any new file,
// 0666 less the umask.
void write_atomic(const fs::path& path, std::string_view bytes,
                  std::optional<mode_t> mode = std::nullopt);
// The name write_atomic gives its temporary file beside `path`, which remove_temporaries
// knows: for writers that fill such a file piece by piece.
fs::path temporary_path(const fs::path& path);

// Removes from `folder` (not below it) the temporary files that write_atomic left there when
// the process died mid-write: regular files named "{name}.tmp-" and 12 lower-case hexadecimal
// digits, nothing else. One that cannot be removed stays, for the next try.
void remove_temporaries(const fs::path& folder);

// The longest file name the usual Linux file systems take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// The links the kernel follows, at most, when it resolves a path.
inline constexpr int kMaxLinks = 40;
// `name` cut to at most `max_bytes` bytes on a character boundary (valid UTF-8 stays valid),
// keeping its extension (from its last ".") when that leaves room for some of the rest.
std::string fit_name(std::string_view name, std::size_t max_bytes);

// Appends `line` and a line end in one write, creating the file when missing. The final
// component is never followed when it is a symbolic link.
void append_line(const fs::path& path, std::string_view line);

// Creates a new file (0666 less the umask) that must not exist yet, never following a
// link; false when the name is taken.
bool create_exclusive(const fs::path& path, std::string_view bytes);

// What a path is, following links; false when it cannot be examined.
bool exists(const fs::path& path) noexcept;
bool is_dir(const fs::path& path) noexcept;
bool is_regular(const fs::path& path) noexcept;

// Whether something is at `path` (following links): false only when the system says it does
// not exist (ENOENT); any other failure to look (a folder without access, for one) throws.
bool present(const fs::path& path);

// Creates the folder and its parents (an existing folder is fine).
void create_dirs(const fs::path& path);

// Folders below `base` that must be real ones: each component of `relative` that exists must
// be a folder and not a symbolic link, or this fails with LinkFound (or "{} n'est pas un
// dossier") naming it, so that nothing is read or written through a link planted there.
// `check_real_dirs` stops at the first missing component; `make_real_dirs` creates the
// missing ones. Both return `base / relative`.
fs::path check_real_dirs(const fs::path& base, const fs::path& relative);
fs::path make_real_dirs(const fs::path& base, const fs::path& relative);

// The system's message for the current errno, with a context: "{context}: {strerror}".
[[noreturn]] void throw_errno(const std::string& context);

}  // namespace pelko::files
