// The guard's decision on one tool call: a policy file and the hook input, separated by a NUL
// byte (without one, the whole input is hook input for a default policy).
//
// Besides crashes it checks two promises for plain paths: nothing under a forbidden folder is
// allowed, and nothing outside the workspace and its extra writable folders is written. Plain
// means absolute and under /fz, which does not exist, so that no link can change where the
// path leads.
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "core/guard.hpp"
#include "core/guard_policy.hpp"
#include "fuzz/fuzz.hpp"

using namespace pelko;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPolicy =
    R"({"root":"/fz/w","forbidden":["/fz/w/secret","/fz/w/.pelko/guard"],"readOnly":["/fz/w/.pelko"],)"
    R"("shellOutside":["/usr","/etc","/tmp","/fz/home/.cargo"],"outsideRead":["/fz/ext-r"],)"
    R"("outsideWrite":["/fz/ext-w"],"ask":["git push"]})";

bool plain(const fs::path& p) { return guard::is_under(guard::resolve("", p.native()), "/fz"); }

bool under_any(const fs::path& p, const std::vector<fs::path>& folders) {
  for (const auto& f : folders)
    if (guard::is_under(p, guard::resolve("", f.native()))) return true;
  return false;
}

[[noreturn]] void violated(const char* promise, const fs::path& path) {
  std::fprintf(stderr, "guard promise broken: %s: %s\n", promise, path.c_str());
  std::abort();
}

std::optional<std::string> text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Words as the shell splits them at its plainest: blanks and the guard's separators.
std::vector<std::string_view> plain_words(std::string_view command) {
  std::vector<std::string_view> words;
  constexpr std::string_view kSeparators = " \t\n\r\v\f;&|()<>`'\"=";
  while (!command.empty()) {
    auto start = command.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    command.remove_prefix(start);
    auto end = command.find_first_of(kSeparators);
    words.push_back(command.substr(0, end));
    command.remove_prefix(end == std::string_view::npos ? command.size() : end);
  }
  return words;
}

void check_promises(const GuardPolicy& policy, const Json& input) {
  if (!plain(policy.root)) return;
  for (const auto& f : policy.outside_write)
    if (!plain(f)) return;
  std::vector<fs::path> forbidden;
  for (const auto& f : policy.forbidden)
    if (plain(f)) forbidden.push_back(f);
  fs::path cwd = text(input, "cwd").value_or(policy.root.native());
  std::string tool = text(input, "tool_name").value_or("");
  const Json& args = input.contains("tool_input") ? input["tool_input"] : Json();

  bool write = tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit";
  if (write || tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "LS") {
    auto arg = text(args, "file_path");
    if (!arg) arg = text(args, "notebook_path");
    if (!arg) arg = text(args, "path");
    fs::path p = guard::resolve(cwd, arg.value_or("."));
    if (!plain(p)) return;
    if (under_any(p, forbidden)) violated("allowed under a forbidden folder", p);
    if (write && !guard::is_under(p, guard::resolve("", policy.root.native())) &&
        !under_any(p, policy.outside_write))
      violated("written outside the workspace", p);
  } else if (tool == "Bash") {
    std::string command = text(args, "command").value_or("");
    for (auto word : plain_words(command)) {
      if (!word.starts_with('/') || word.find("://") != std::string_view::npos) continue;
      fs::path p = guard::resolve("", word);
      if (plain(p) && under_any(p, forbidden)) violated("a shell word under a forbidden folder passed", p);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/fz/home", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all = fuzz::bytes(data, size);
  auto nul = all.find('\0');
  std::string_view policy_text = nul == std::string_view::npos ? kDefaultPolicy : all.substr(0, nul);
  std::string_view input_text = nul == std::string_view::npos ? all : all.substr(nul + 1);
  GuardPolicy policy;
  Json input;
  GuardVerdict verdict;
  try {
    policy = GuardPolicy::parse(policy_text);
    input = json::parse_strict(input_text);
    verdict = guard::check(policy, input);
  } catch (const std::exception&) {
    return 0;  // the guard refuses: "Pelko guard error: …"
  }
  if (verdict.kind != GuardVerdict::Kind::Deny) check_promises(policy, input);
  return 0;
}
