#include "core/guard_scope.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/agents_guard.hpp"

namespace pelko::scope {
namespace {

// The kernel's Landlock ABI as of ABI 6: the system's headers may predate the `scoped` field
// and its flags, and the kernel reads the struct by the size it is given.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;
constexpr std::uint64_t kScopeSignal = 1ull << 1;
constexpr int kScopeAbi = 6;

constexpr const char* kFallbackVariable = "PELKO_SCOPE_FALLBACK";

// Says why on standard error, in one write, and gives the launcher's exit code.
int refuse(const std::string& why, int code = 126) {
  std::string line = "pelko: " + why + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  return code;
}

std::string system_error(const char* step, int error) {
  return std::string(step) + ": " + std::strerror(error);
}

// nullopt, or the failed step with its error.
std::optional<std::string> apply_landlock() {
  RulesetAttr attr{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return system_error("landlock_create_ruleset", errno);
  long done = ::syscall(SYS_landlock_restrict_self, static_cast<int>(fd), 0);
  int error = errno;
  ::close(static_cast<int>(fd));
  if (done != 0) return system_error("landlock_restrict_self", error);
  return std::nullopt;
}

// The system calls of one ABI that the filter looks at. `socketcall` equal to `socket` means
// the ABI has none. `nr_mask` folds x32's numbers onto x86_64's, so that they do not slip past.
struct SyscallAbi {
  std::uint32_t arch;
  std::uint32_t nr_mask;
  std::uint32_t socket;
  std::uint32_t socketcall;
  std::uint32_t io_uring_setup;
};

// The native ABI first, then the compat one a 64-bit process can still call.
#if defined(__x86_64__)
constexpr std::array<SyscallAbi, 2> kAbis{{
    {AUDIT_ARCH_X86_64, ~0x40000000u, 41, 41, 425},
    {AUDIT_ARCH_I386, ~0u, 359, 102, 425},
}};
#elif defined(__aarch64__)
constexpr std::array<SyscallAbi, 2> kAbis{{
    {AUDIT_ARCH_AARCH64, ~0u, 198, 198, 425},
    {AUDIT_ARCH_ARM, ~0u, 281, 102, 425},
}};
#else
constexpr std::array<SyscallAbi, 0> kAbis{};
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "args[0] is read by its low word");
constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args[0]);

constexpr sock_filter load(std::uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
constexpr sock_filter jump_if(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no);
}
constexpr sock_filter give(std::uint32_t verdict) { return BPF_STMT(BPF_RET | BPF_K, verdict); }

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EACCES;
// What uses io_uring falls back to plain calls on ENOSYS; its socket operation would pass
// the filter by.
constexpr std::uint32_t kAbsent = SECCOMP_RET_ERRNO | ENOSYS;

// One ABI's checks, entered once its architecture matched; every path returns.
constexpr std::size_t kBlockSize = 13;
std::array<sock_filter, kBlockSize> abi_block(const SyscallAbi& abi) {
  return {{
      load(kNr),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, abi.nr_mask),
      jump_if(abi.socket, 3, 0),          // to the family check
      jump_if(abi.socketcall, 4, 0),      // to the socketcall check
      jump_if(abi.io_uring_setup, 7, 0),  // to ENOSYS
      give(kAllow),
      load(kArg0),
      jump_if(AF_UNIX, 3, 2),
      // socketcall hides the family behind a pointer: its SYS_SOCKET is refused whole.
      load(kArg0),
      jump_if(SYS_SOCKET, 1, 0),
      give(kAllow),
      give(kRefused),
      give(kAbsent),
  }};
}

// No new AF_UNIX socket, under any ABI of this architecture; a call of an ABI the filter
// cannot read kills the process.
std::vector<sock_filter> unix_socket_filter() {
  std::vector<sock_filter> program{load(kArch)};
  for (const SyscallAbi& abi : kAbis) {
    program.push_back(jump_if(abi.arch, 0, kBlockSize));
    for (const sock_filter& f : abi_block(abi)) program.push_back(f);
  }
  program.push_back(give(SECCOMP_RET_KILL_PROCESS));
  return program;
}

std::optional<std::string> apply_filter() {
  if (kAbis.empty()) return std::string("no seccomp filter for this architecture");
  std::vector<sock_filter> program = unix_socket_filter();
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0)
    return system_error("seccomp", errno);
  return std::nullopt;
}

}  // namespace

int landlock_abi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

Kind current() {
  const char* forced = std::getenv(kFallbackVariable);
  if (forced && std::string_view(forced) == "1") return Kind::Filter;
  static const bool scoped = landlock_abi() >= kScopeAbi;
  return scoped ? Kind::Landlock : Kind::Filter;
}

std::string_view name(Kind kind) { return kind == Kind::Landlock ? "landlock" : "filter"; }

std::optional<Kind> parse(std::string_view text) {
  for (Kind kind : {Kind::Landlock, Kind::Filter})
    if (text == name(kind)) return kind;
  return std::nullopt;
}

std::string_view limits(Kind kind) {
  if (kind == Kind::Landlock)
    return "Sur ce noyau, les agents ne peuvent ni joindre les sockets abstraites du bureau "
           "(affichage X, bus de session) ni envoyer de signal hors de leur bac à sable.";
  return "Sur ce noyau, les agents ne peuvent ouvrir aucune socket Unix : l'affichage X, le bus "
         "de session et les services locaux qui en écoutent une leur restent fermés.";
}

Command command(const std::optional<std::vector<std::string>>& sandbox, std::vector<std::string> argv,
                Kind kind) {
  Command c;
  if (!sandbox) {
    c.program = std::move(argv.front());
    c.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
    return c;
  }
  c.program = "bwrap";
  c.args = *sandbox;
  c.args.insert(c.args.end(), {"--", agents::guard_exe().native(), "--pelko-scope",
                               std::string(name(kind)), "--"});
  c.args.insert(c.args.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return c;
}

int launch(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--")
    return refuse("--pelko-scope wants a scope (landlock or filter), \"--\" and a program; "
                  "nothing was run", 2);
  std::optional<Kind> kind = parse(argv[0]);
  if (!kind) return refuse("unknown sandbox scope \"" + std::string(argv[0]) + "\"; nothing was run", 2);
  std::optional<std::string> failed;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    failed = system_error("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  else
    failed = *kind == Kind::Landlock ? apply_landlock() : apply_filter();
  if (failed)
    return refuse("cannot apply the sandbox scope \"" + std::string(argv[0]) + "\" (" + *failed +
                  "); nothing was run");
  ::execvp(argv[2], argv + 2);
  int error = errno;
  return refuse(system_error(argv[2], error), error == ENOENT ? 127 : 126);
}

}  // namespace pelko::scope
