#include "core/guard.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/guard_approval.hpp"
#include "core/guard_shell.hpp"
#include "core/guard_text.hpp"

namespace pelko::guard {
namespace fs = std::filesystem;

namespace {

// Beyond this many links the kernel gives up too (ELOOP).
constexpr int kMaxLinks = 40;

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd open_root() { return Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The target of the symbolic link that `fd` (opened with O_PATH | O_NOFOLLOW) stands for.
std::string link_target(int fd) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Pushes the components of `p` so that the first one is on top.
void push_parts(std::string_view p, std::vector<std::string_view>& todo) {
  while (!p.empty()) {
    auto slash = p.rfind('/');
    todo.push_back(slash == std::string_view::npos ? p : p.substr(slash + 1));
    p = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  }
}

// An absolute path as the kernel reaches it: the symbolic links of every component that
// exists are followed (at most kMaxLinks of them), ".." goes to the parent of the folder
// reached so far, and components that do not exist are kept as they are. A relative path
// comes back unchanged. Each component is looked up from the folder reached before it, so
// time and memory stay linear in the length of the path.
fs::path physical(std::string_view p) {
  if (p.empty() || p.front() != '/') return fs::path(p);
  std::vector<std::string_view> todo;  // the next component on top
  std::deque<std::string> targets;     // link targets that `todo` points into
  push_parts(p, todo);
  std::string cur;  // empty: the root
  Fd dir = open_root();
  // Trailing components of `cur` that are not folders that exist: nothing below them exists.
  std::size_t beyond = 0;
  int links = 0;
  std::string name;
  while (!todo.empty()) {
    std::string_view part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      auto slash = cur.rfind('/');
      cur.resize(slash == std::string::npos ? 0 : slash);
      if (beyond > 0)
        --beyond;
      else if (dir.get() >= 0)
        dir = Fd(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      continue;
    }
    if (beyond == 0 && dir.get() >= 0) {
      name.assign(part);
      Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (next.get() >= 0 && ::fstat(next.get(), &st) == 0) {
        if (S_ISLNK(st.st_mode) && links < kMaxLinks) {
          if (std::string target = link_target(next.get()); !target.empty()) {
            ++links;
            if (target.front() == '/') {
              cur.clear();
              dir = open_root();
            }
            targets.push_back(std::move(target));
            push_parts(targets.back(), todo);
            continue;
          }
        }
        if (S_ISDIR(st.st_mode)) {
          dir = std::move(next);
          cur += '/';
          cur += part;
          continue;
        }
      }
    }
    ++beyond;
    cur += '/';
    cur += part;
  }
  return cur.empty() ? fs::path("/") : fs::path(cur);
}

// Normalised, then as the kernel reaches it.
fs::path real(const fs::path& p) { return physical(resolve("", p.native()).native()); }

std::vector<fs::path> real_all(const std::vector<fs::path>& list) {
  std::vector<fs::path> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(real(p));
  return out;
}

std::vector<fs::path> normalised_all(const std::vector<fs::path>& list) {
  std::vector<fs::path> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(resolve("", p.native()));
  return out;
}

bool under_any(const fs::path& p, const std::vector<fs::path>& folders) {
  for (const auto& f : folders)
    if (is_under(p, f)) return true;
  return false;
}

// The policy's folders as the kernel reaches them, so that they compare with real paths.
struct Folders {
  explicit Folders(const GuardPolicy& p)
      : policy(p),
        root(real(p.root)),
        lexical_root(resolve("", p.root.native())),
        forbidden(real_all(p.forbidden)),
        read_only(real_all(p.read_only)),
        outside_read(real_all(p.outside_read)),
        outside_write(real_all(p.outside_write)) {
    if (p.writable_only) writable_only = real(*p.writable_only);
  }

  // Only shell words that leave the workspace need these: most calls never look them up.
  // A word passes when its normalised path is under one of the folders as written, or when
  // what its links reach is under one of them as the kernel reaches it.
  struct ShellFolders {
    std::vector<fs::path> written, reached;
    std::vector<fs::path> forbidden_written;
  };
  const ShellFolders& shell_folders() {
    if (!shell_cache) {
      ShellFolders s;
      s.forbidden_written = normalised_all(policy.forbidden);
      for (const auto* list : {&policy.shell_outside, &policy.outside_read, &policy.outside_write}) {
        auto w = normalised_all(*list);
        auto r = real_all(*list);
        s.written.insert(s.written.end(), w.begin(), w.end());
        s.reached.insert(s.reached.end(), r.begin(), r.end());
      }
      shell_cache = std::move(s);
    }
    return *shell_cache;
  }

  const GuardPolicy& policy;
  fs::path root;
  fs::path lexical_root;
  std::vector<fs::path> forbidden, read_only, outside_read, outside_write;
  std::optional<fs::path> writable_only;
  std::optional<ShellFolders> shell_cache;
};

GuardVerdict forbidden_folder(const fs::path& path) {
  return GuardVerdict::deny(fmt::format("Blocked by Pelko: {} is a forbidden folder.", shown(path)));
}

GuardVerdict read_only_folder(const fs::path& path) {
  return GuardVerdict::deny(fmt::format("Blocked by Pelko: {} is read-only for you.", shown(path)));
}

GuardVerdict check_real(const GuardPolicy& policy, const Folders& f, const fs::path& path,
                        bool write) {
  bool inside = is_under(path, f.root);
  bool listed = !inside && !f.writable_only &&
                (under_any(path, f.outside_write) || (!write && under_any(path, f.outside_read)));
  // A forbidden folder stays closed inside the extra folders too (~/.ssh under an extra ~),
  // and a read-only one (a worktree's common git folder) read-only.
  if (listed && under_any(path, f.forbidden)) return forbidden_folder(path);
  if (listed && write && under_any(path, f.read_only)) return read_only_folder(path);
  if (listed) return GuardVerdict::allow();
  if (!inside)
    return GuardVerdict::deny(fmt::format(
        "Blocked by Pelko: {} is outside the workspace {}. Stay inside the workspace.",
        shown(path), shown(policy.root)));
  if (under_any(path, f.forbidden)) return forbidden_folder(path);
  if (write) {
    if (f.writable_only && !is_under(path, *f.writable_only))
      return GuardVerdict::deny(fmt::format("Blocked by Pelko: for this ticket you may only write in {}.",
                                            shown(*policy.writable_only)));
    if (under_any(path, f.read_only)) return read_only_folder(path);
  }
  return GuardVerdict::allow();
}

bool has_dot_dot(std::string_view word) {
  while (!word.empty()) {
    auto slash = word.find('/');
    if (word.substr(0, slash) == "..") return true;
    word = slash == std::string_view::npos ? std::string_view() : word.substr(slash + 1);
  }
  return false;
}

GuardVerdict touches(const GuardPolicy& policy, std::string_view path) {
  return GuardVerdict::deny(fmt::format("Blocked by Pelko: the command touches {}, outside the workspace {}.",
                                        lossy_utf8(path), shown(policy.root)));
}

// One shell word as the guard reads it (`candidate`: its tilde and /proc links taken),
// normalised to `lexical` and reaching `path`: under the workspace (where it really leads)
// it is a read of that path; outside it must be under a folder the policy lists, or be a
// plain relative word (most words are not paths at all) that does not reach into the
// workspace through a link.
GuardVerdict check_word(const GuardPolicy& policy, Folders& f, std::string_view candidate,
                        const fs::path& lexical, const fs::path& path) {
  if (is_under(path, f.root)) return check_real(policy, f, path, false);
  const auto& lists = f.shell_folders();
  bool passes = under_any(lexical, lists.written) || under_any(path, lists.reached) ||
                (candidate.front() != '/' && candidate.front() != '~' && !has_dot_dot(candidate) &&
                 !is_under(lexical, f.lexical_root));
  if (!passes) return touches(policy, path.native());
  // Forbidden folders outside the workspace stay closed to words that pass otherwise.
  if (under_any(path, f.forbidden)) return forbidden_folder(path);
  if (under_any(lexical, lists.forbidden_written)) return forbidden_folder(lexical);
  return GuardVerdict::allow();
}

// The command's own process, which the guard cannot see: another process, named by its
// number, is read through the guard's /proc (the same processes), as any link is.
bool is_own_process(std::string_view part) { return part == "self" || part == "thread-self"; }

// Whether the shell may take `part` for `name`: a pattern ("r*", "ta?k") stands for every
// name it matches.
bool may_name(std::string_view part, const char* name) {
  if (part == name) return true;
  if (part.find_first_of("*?[") == std::string_view::npos) return false;
  return ::fnmatch(std::string(part).c_str(), name, 0) == 0;
}

// The link that `parts` (a normalised absolute path, without its root) names when it is a
// command's own root or working folder: /proc/self/root, /proc/self/task/{tid}/cwd...
std::optional<std::string_view> proc_link(const std::vector<std::string_view>& parts) {
  auto n = parts.size();
  if (n < 3 || parts[0] != "proc" || !is_own_process(parts[1])) return std::nullopt;
  if (n != 3 && !(n == 5 && may_name(parts[2], "task"))) return std::nullopt;
  // A pattern that may name both ("*") is taken for the root, which reaches further.
  if (may_name(parts[n - 1], "root")) return "root";
  if (may_name(parts[n - 1], "cwd")) return "cwd";
  return std::nullopt;
}

// `candidate` with its first process root or working folder link replaced by what the
// command reaches through it, the rest of the text kept as written; nullopt without one.
// Components are walked as the kernel takes them, so "root/.." stays at the root.
std::optional<std::string> past_proc_link(const fs::path& cwd, std::string_view candidate) {
  if (!candidate.starts_with('/') && !cwd.is_absolute()) return std::nullopt;  // stays relative
  std::string absolute = candidate.starts_with('/')
                             ? std::string(candidate)
                             : cwd.native() + "/" + std::string(candidate);
  std::string_view rest = absolute;
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!rest.empty()) rest.remove_prefix(1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
    if (auto link = proc_link(parts)) {
      // Without a known working folder the link is taken for the root, which no rule opens.
      std::string target = *link == "cwd" && cwd.is_absolute() ? cwd.native() : std::string("/");
      return target + "/" + std::string(rest);
    }
  }
  return std::nullopt;
}

// The path a word names through the command's own /proc entry: its root is "/" and its
// working folder the command's (textually: the guard is another process, and its own
// /proc/self says nothing of the command's). Other entries of /proc are left as they are.
std::string through_proc_links(const fs::path& cwd, std::string candidate) {
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::optional<std::string> next = past_proc_link(cwd, candidate);
    if (!next) break;
    candidate = std::move(*next);
  }
  return candidate;
}

std::optional<std::string> ask_match(const GuardPolicy& policy, std::string_view command) {
  std::vector<std::string> prefixes;
  for (const auto& entry : policy.ask)
    if (auto e = collapse_space(entry); !e.empty()) prefixes.push_back(std::move(e));
  while (true) {
    auto end = command.find_first_of(";&|\n");
    std::string_view segment = command.substr(0, end);
    // Compared with white-space runs collapsed: "git  push" is still "git push".
    std::string seg = collapse_space(segment);
    for (const auto& e : prefixes)
      if (seg == e || (seg.size() > e.size() && seg.starts_with(e) && seg[e.size()] == ' '))
        return trim_space(segment);
    if (end == std::string_view::npos) return std::nullopt;
    command.remove_prefix(end + 1);
  }
}

// The shell may take a relative `cd` argument from elsewhere than the folder it runs in:
// from the folders of CDPATH, or from a variable of that name.
bool cd_searches_elsewhere() {
  const char* cdpath = std::getenv("CDPATH");
  const char* options = std::getenv("BASHOPTS");
  return (cdpath && *cdpath) || (options && std::strstr(options, "cdable_vars"));
}

// A relative word that may name a file or folder: with a slash, a tilde, or a dot inside
// ("secret.txt", "..", but not a sentence's "done.").
bool path_shaped(std::string_view word) {
  auto dot = word.find('.');
  return word == "." || word.starts_with('~') || word.find('/') != std::string_view::npos ||
         (dot != std::string_view::npos && dot + 1 < word.size());
}

GuardVerdict after_unknown_cd(const GuardPolicy& policy, std::string_view word, std::string_view cd) {
  return GuardVerdict::deny(fmt::format(
      "Blocked by Pelko: {} comes after `{}`, whose folder Pelko cannot tell from the command, so it "
      "may be outside the workspace {}. Name it with an absolute path inside the workspace.",
      lossy_utf8(word), lossy_utf8(cd), shown(policy.root)));
}

struct WordReading {
  GuardVerdict verdict;
  std::optional<fs::path> lexical;  // none: the word names no folder the guard can know
};

// One word read from `place`. From a folder the text does not tell, only an absolute word
// says what it names; a command's name is looked up on PATH, and a plain word (a
// subcommand, a keyword) names nothing there.
WordReading read_word(const GuardPolicy& policy, Folders& f, const std::optional<fs::path>& home,
                      const ShellPlace& place, std::string_view word, bool command_name) {
  if (place.refusal) return {GuardVerdict::deny(*place.refusal), std::nullopt};
  std::string candidate(word);
  if (word.front() == '~' && home) {
    std::string_view rest = word.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    candidate = rest.empty() ? home->native() : (*home / rest).native();
  }
  if (!place.folder && !candidate.starts_with('/')) {
    bool names_nothing = (command_name && word.find('/') == std::string_view::npos) || !path_shaped(candidate);
    return {names_nothing ? GuardVerdict::allow() : after_unknown_cd(policy, word, place.shown), std::nullopt};
  }
  const fs::path cwd = place.folder.value_or(fs::path());
  candidate = through_proc_links(cwd, std::move(candidate));
  fs::path lexical = resolve(cwd, candidate);
  GuardVerdict v = check_word(policy, f, candidate, lexical, physical(lexical.native()));
  // The kernel takes ".." after a link from the link's target: test that reading too.
  if (v.kind == GuardVerdict::Kind::Allow && has_dot_dot(candidate) && lexical.is_absolute()) {
    std::string raw = candidate.front() == '/' ? candidate : cwd.native() + "/" + candidate;
    v = check_word(policy, f, candidate, lexical, physical(raw));
  }
  return {std::move(v), std::move(lexical)};
}

// Every word is read from each folder the line may run it in; a `cd` leads to its
// argument read as a word, and a refused argument refuses whatever is read there.
GuardVerdict check_shell(const GuardPolicy& policy, const fs::path& cwd, std::string_view command) {
  Folders f(policy);
  auto home = home_folder();
  ResolveFolder reach = [&](const ShellPlace& from, const std::string& argument) {
    WordReading r = read_word(policy, f, home, from, argument, false);
    FolderReach to{std::move(r.lexical), std::nullopt};
    if (r.verdict.kind == GuardVerdict::Kind::Deny) to.refusal = std::move(r.verdict.text);
    return to;
  };
  ShellReading reading = read_shell(command, cwd, cd_searches_elsewhere(), reach);
  std::vector<ShellWord> words = shell_words(command);
  std::vector<std::size_t> begins;
  for (const auto& w : words) begins.push_back(w.begin);
  std::vector<std::vector<std::size_t>> places = places_at(reading, begins);
  const ShellPlace anywhere{std::nullopt, "cd", std::nullopt};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ShellWord& word = words[i];
    if (word.text.front() == '-' || word.text.find("://") != std::string::npos) continue;
    bool name = std::binary_search(reading.command_names.begin(), reading.command_names.end(), word.begin);
    std::vector<const ShellPlace*> from;
    for (auto p : places[i]) from.push_back(&reading.places[p]);
    if (from.empty()) {  // a word no stretch covers may run anywhere
      for (const auto& p : reading.places) from.push_back(&p);
      from.push_back(&anywhere);
    }
    for (const ShellPlace* p : from)
      if (auto r = read_word(policy, f, home, *p, word.text, name); r.verdict.kind == GuardVerdict::Kind::Deny)
        return r.verdict;
  }
  if (auto segment = ask_match(policy, command)) return GuardVerdict::ask(std::move(*segment));
  return GuardVerdict::allow();
}

bool is_path_tool(std::string_view tool, bool& write) {
  write = tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
  return write || tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "LS";
}

std::optional<std::string> text_member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  const Json* v = json::Fields(*object).find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = json::Fields(object).find(key);
  return v ? *v : Json(nullptr);
}

Outcome refuse(std::string reason) { return {2, std::move(reason)}; }

Outcome ask_user(const GuardPolicy& policy, const Json& input) {
  if (!policy.approval_url) return refuse(std::string(kRefused));
  Json body = Json::object();
  body["input"] = member_or_null(input, "tool_input");
  body["tool"] = member_or_null(input, "tool_name");
  try {
    if (request_approval(*policy.approval_url, json::compact(body), kApprovalTimeout)) return {};
  } catch (const std::exception& e) {
    return refuse(fmt::format("Pelko could not ask the user ({}); the command was not run.", e.what()));
  }
  return refuse(std::string(kRefused));
}

std::string read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("standard input", Error(std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

GuardVerdict check_path(const GuardPolicy& policy, const fs::path& path, bool write) {
  Folders f(policy);
  return check_real(policy, f, real(path), write);
}

GuardVerdict check(const GuardPolicy& policy, const Json& input) {
  json::Fields in(input);
  const Json* name = in.find("tool_name");
  std::string tool = name && name->is_string() ? name->get<std::string>() : std::string();
  const Json* args = in.find("tool_input");
  const Json* cwd_value = in.find("cwd");
  fs::path cwd = cwd_value && cwd_value->is_string() ? fs::path(cwd_value->get<std::string>()) : policy.root;

  if (bool write; is_path_tool(tool, write)) {
    std::optional<std::string> arg;
    for (auto key : {"file_path", "notebook_path", "path"})
      if (!arg) arg = text_member(args, key);
    return check_path(policy, resolve(cwd, arg.value_or(".")), write);
  }
  if (tool == "Bash") return check_shell(policy, cwd, text_member(args, "command").value_or(""));
  return GuardVerdict::allow();
}

Outcome decide(const fs::path& policy_file, std::string_view input_text) {
  GuardPolicy policy;
  Json input;
  GuardVerdict verdict;
  try {
    policy = read_guard_policy(policy_file);
    input = json::parse_strict(input_text);
    verdict = check(policy, input);
  } catch (const std::exception& e) {
    return refuse("Pelko guard error: " + display(e));
  }
  switch (verdict.kind) {
    case GuardVerdict::Kind::Allow: return {};
    case GuardVerdict::Kind::Deny: return refuse(std::move(verdict.text));
    case GuardVerdict::Kind::Ask: return ask_user(policy, input);
  }
  return refuse(std::string(kRefused));
}

int run(const fs::path& policy_file) {
  Outcome out;
  try {
    out = decide(policy_file, read_stdin());
  } catch (const std::exception& e) {
    out = refuse("Pelko guard error: " + display(e));
  }
  if (!out.message.empty()) {
    std::string line = lossy_utf8(out.message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return out.exit_code;
}

}  // namespace pelko::guard
