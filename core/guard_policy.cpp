/*
 * Turns a guard policy into JSON and back, stores it as a file, and does the path arithmetic its
 * rules rest on. Writing goes through to_json to a whole-file replacement, and reading goes
 * through the strict parser to from_json, so the two conversions must agree on key names and on
 * which keys may be absent. The session form of write_guard_policy settles the folders first, then
 * hands over to the plain form. resolve and is_under work on text alone, so is_under expects paths
 * already normalised, as resolve leaves them.
 */
#include "core/guard_policy.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/guard_text.hpp"

namespace pelko {
namespace fs = std::filesystem;

namespace {

// A file name may hold any bytes but JSON text may not, so a bad path stops the whole policy
// instead of being written altered.
std::string path_text(const fs::path& p) {
  if (!guard::valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
  return p.native();
}

OrderedJson path_list(const std::vector<fs::path>& paths) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : paths) out.push_back(path_text(p));
  return out;
}

std::vector<fs::path> to_paths(std::vector<std::string> texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

OrderedJson GuardPolicy::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["root"] = path_text(root);
  out["forbidden"] = path_list(forbidden);
  out["readOnly"] = path_list(read_only);
  out["shellOutside"] = path_list(shell_outside);
  if (!outside_read.empty()) out["outsideRead"] = path_list(outside_read);
  if (!outside_write.empty()) out["outsideWrite"] = path_list(outside_write);
  if (writable_only) out["writableOnly"] = path_text(*writable_only);
  if (!ask.empty()) out["ask"] = ask;
  // Tested for presence, not content: an address that is present but empty is written too, and
  // reads back equal.
  if (approval_url) out["approvalUrl"] = *approval_url;
  return out;
}

GuardPolicy GuardPolicy::from_json(const Json& v) {
  using Texts = std::vector<std::string>;
  json::Fields f(v);
  GuardPolicy p;
  p.root = f.req<std::string>("root");
  p.forbidden = to_paths(f.req<Texts>("forbidden"));
  p.read_only = to_paths(f.req<Texts>("readOnly"));
  p.shell_outside = to_paths(f.req<Texts>("shellOutside"));
  // From here on a missing key reads as empty or absent, matching what to_json leaves out.
  p.outside_read = to_paths(f.get_or<Texts>("outsideRead", {}));
  p.outside_write = to_paths(f.get_or<Texts>("outsideWrite", {}));
  if (auto w = f.opt<std::string>("writableOnly")) p.writable_only = *w;
  p.ask = f.get_or<Texts>("ask", {});
  p.approval_url = f.opt<std::string>("approvalUrl");
  return p;
}

GuardPolicy GuardPolicy::parse(std::string_view text) {
  return from_json(json::parse_strict(text));
}

constexpr const char* kGuardDir = ".pelko/guard";

fs::path guard_policy_file(const fs::path& project, std::string_view agent_id) {
  return project / kGuardDir / (std::string(agent_id) + ".json");
}

fs::path guard_member_dir(const fs::path& project, std::string_view agent_id) {
  return project / kGuardDir / std::string(agent_id);
}

fs::path make_guard_member_dir(const fs::path& project, std::string_view agent_id) {
  // A link as any of these folders would carry the token out of the project, and the
  // clearing of earlier sessions' files into wherever it leads.
  return files::make_real_dirs(project, fs::path(kGuardDir) / std::string(agent_id));
}

void write_guard_policy(const fs::path& file, const GuardPolicy& policy) {
  // Built before the disk is touched: a path that cannot be written as JSON throws here and leaves
  // an earlier policy file as it was.
  std::string text = json::pretty(policy.to_json());
  files::create_dirs(file.parent_path());
  files::write_atomic(file, text, 0600);
}

void write_guard_policy(const fs::path& project, std::string_view agent_id,
                        const GuardPolicy& policy) {
  // A link as either folder would carry the session's bearer token out of the project.
  files::make_real_dirs(project, kGuardDir);
  write_guard_policy(guard_policy_file(project, agent_id), policy);
}

GuardPolicy read_guard_policy(const fs::path& file) { return GuardPolicy::parse(files::read(file)); }

namespace guard {

// Joins, splits at slashes, then rebuilds: base "/home/a" with "../b/./c" gives
// "/home/a/../b/./c", where ".." removes "a", and the result is "/home/b/c".
fs::path resolve(const fs::path& base, std::string_view p) {
  std::string whole;
  if (!p.empty() && p.front() == '/')
    whole = p;
  else if (base.empty())
    whole = p;
  else
    whole = base.native() + "/" + std::string(p);

  // These are views into `whole`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> parts;
  std::string_view rest = whole;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Without the npos case, slash + 1 would wrap to 0 and the loop would never end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }

  bool absolute = !whole.empty() && whole.front() == '/';
  // A path that cancels out keeps its kind: "/a/.." ends as "/", "a/.." as an empty path.
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out;
}

bool is_under(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  // A path shorter than the folder compares unequal here, so the index below stays in range.
  if (f.empty() || f.front() != '/' || p.compare(0, f.size(), f) != 0) return false;
  // The root already ends in a slash: for "/usr" under "/", the character after the prefix is "u",
  // so only the middle test accepts it.
  return p.size() == f.size() || f.back() == '/' || p[f.size()] == '/';
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // Only consulted without HOME: the user database may load name-service modules.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw, *found = nullptr;
  // A user without an entry also returns 0, with `found` left null. pw_dir points into `buf`, so
  // it is copied into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::vector<fs::path> default_shell_outside() {
  std::vector<fs::path> out = {"/usr", "/bin", "/sbin", "/lib",       "/lib64",
                               "/opt", "/etc", "/tmp",  "/dev/null", "/proc/self"};
  if (auto home = home_folder()) {
    // Listed whether or not they exist. Under .local only these two folders are named, not .local
    // itself.
    for (const char* sub : {".cargo", ".rustup", "go", ".npm", ".bun", ".cache", ".gradle", ".m2",
                            ".local/bin", ".local/share/pnpm", ".nvm", ".pyenv", "Android/Sdk"})
      out.push_back(*home / sub);
  }
  return out;
}

}  // namespace guard
}  // namespace pelko
