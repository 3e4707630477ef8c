// A test executable: what a process may reach of Unix sockets and signals, asked the ways a
// confined program could ask, through every system call ABI of this machine.
//
//   scope_probe ACTION...
//
// Each action prints one line, "ACTION: ok" or "ACTION: <errno name>":
//   connect=NAME   a stream connection to the abstract socket NAME
//   listen=NAME    an abstract socket NAME made here, then a connection to it
//   kill=PID       signal 0 to PID
//   unix           socket(AF_UNIX) through the native ABI
//   x32            the same through x86_64's x32 ABI (x86_64 only)
//   i386           socket(AF_UNIX) and socketcall(SYS_SOCKET) through the i386 ABI (x86_64 only)
//   inet           socket(AF_INET)
//   socketpair     socketpair(AF_UNIX)
//   io_uring       io_uring_setup
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string error_name(int error) {
  const char* name = ::strerrorname_np(error);
  return name ? name : std::to_string(error);
}

// A system call's result, taken as the argument so that errno is read after the call.
std::string outcome(long result) { return result >= 0 ? "ok" : error_name(errno); }

// A raw call's result: the kernel's negative errno (int 0x80).
std::string raw_outcome(long result) { return result >= 0 ? "ok" : error_name(static_cast<int>(-result)); }

// `step` with a new stream socket and the abstract address `name`.
template <class F>
std::string on_socket(std::string_view name, F step) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(fd);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  std::string out = step(fd, reinterpret_cast<sockaddr*>(&a), length);
  ::close(fd);
  return out;
}

std::string connect_to(std::string_view name) {
  return on_socket(name, [](int fd, sockaddr* a, socklen_t n) { return outcome(::connect(fd, a, n)); });
}

std::string listen_and_connect(std::string_view name) {
  return on_socket(name, [name](int fd, sockaddr* a, socklen_t n) {
    if (::bind(fd, a, n) != 0 || ::listen(fd, 1) != 0) return outcome(-1);
    return connect_to(name);
  });
}

std::string made(long fd) {
  std::string out = outcome(fd);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return out;
}

#if defined(__x86_64__)
long int80(long nr, long a, long b, long c) {
  long ret;
  __asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
  return ret;
}
#endif

std::string run(std::string_view action) {
  std::size_t eq = action.find('=');
  std::string_view verb = action.substr(0, eq);
  std::string value(eq == std::string_view::npos ? "" : action.substr(eq + 1));
  if (verb == "connect") return connect_to(value);
  if (verb == "listen") return listen_and_connect(value);
  if (verb == "kill") return outcome(::kill(std::atoi(value.c_str()), 0));
  if (verb == "unix") return made(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (verb == "inet") return made(::socket(AF_INET, SOCK_STREAM, 0));
  if (verb == "socketpair") {
    int pair[2];
    std::string out = outcome(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    if (out == "ok") {
      ::close(pair[0]);
      ::close(pair[1]);
    }
    return out;
  }
  if (verb == "io_uring") {
    char params[120] = {};  // struct io_uring_params, zeroed
    return made(::syscall(425, 1, params));
  }
#if defined(__x86_64__)
  if (verb == "x32") return made(::syscall(0x40000000 | SYS_socket, AF_UNIX, SOCK_STREAM, 0));
  if (verb == "i386") {
    // The i386 socketcall reads its arguments through a 32-bit pointer.
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED) return outcome(-1);
    auto* args = static_cast<unsigned*>(low);
    args[0] = AF_UNIX;
    args[1] = SOCK_STREAM;
    std::string direct = raw_outcome(int80(359, AF_UNIX, SOCK_STREAM, 0));
    std::string call = raw_outcome(int80(102, 1, reinterpret_cast<long>(args), 0));
    return direct + " " + call;
  }
#endif
  return "unknown action";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s: %s\n", argv[i], run(argv[i]).c_str());
  return 0;
}
