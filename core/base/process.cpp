/*
 * Starts child processes with posix_spawn, connects their standard streams to pipes and collects
 * their exit status through a pidfd. spawn_raw does the shared work: it checks the command, builds
 * the environment, finds the program and returns the parent's descriptors. Child wraps these for
 * asio coroutines, while BlockingRun drives them from a poll loop with an optional deadline; run
 * and run_async gather whole outputs on top of the two. A child dropped before its status was read
 * is killed and reaped in the background, so it leaves no zombie.
 */
#include "core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"

extern char** environ;

namespace pelko::process {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string system_text(int err) { return std::generic_category().message(err); }

// Owns one descriptor, with -1 meaning none. It can be moved but not copied, so each descriptor is
// closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // The exchange runs before reset, so moving an object onto itself keeps its descriptor: the 5
    // is taken out, nothing is closed, and the 5 is put back.
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writing to the stdin of a child that has gone must fail with EPIPE, not kill this process.
// The child gets the default back (see the spawn attributes).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    // Replaces just the default action; a handler that the program has already installed stays.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

void check_c_string(const Command& command, const std::string& text, std::string_view what) {
  // The child receives C strings, which end at the first NUL, so a longer text would arrive cut
  // short without notice.
  if (text.find('\0') != std::string::npos)
    fail("{}: {} contains a NUL byte", command.program, what);
}

// Starts from our own environment or from nothing, then applies the changes in order, so the last
// change to a name wins. A change without a value just removes the name.
std::vector<std::string> build_env(const Command& command) {
  std::vector<std::string> env;
  if (command.inherit_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : command.env_changes) {
    // A name holding '=' would be split at the wrong place by whoever reads the entry.
    if (change.name.empty() || change.name.find('=') != std::string::npos)
      fail("{}: invalid environment variable name \"{}\"", command.program, change.name);
    check_c_string(command, change.name, "an environment variable name");
    std::string prefix = change.name + "=";
    // The old entry goes first so that a name does not appear twice. The '=' in the prefix keeps a
    // change to PATH from removing PATHEXT.
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (change.value) {
      check_c_string(command, *change.value, "an environment value");
      env.push_back(prefix + *change.value);
    }
  }
  return env;
}

// The PATH the child will see, else ours, else the C library's default.
std::string search_path(const std::vector<std::string>& env) {
  // A child PATH that is set but empty counts as found, and resolve_program then looks in the
  // current directory.
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) return kv.substr(5);
  if (const char* own = std::getenv("PATH")) return own;
  return "/bin:/usr/bin";
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Directories usually pass the execute test too, hence the check for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Like execvp: the first executable regular file; a file found without execute permission
// only decides the error.
std::string resolve_program(const Command& command, const std::vector<std::string>& env) {
  const std::string& program = command.program;
  if (program.empty()) fail("{}: {}", program, system_text(ENOENT));
  // A name with a slash is a path already and is not searched for; if it cannot be run, the spawn
  // itself reports why.
  if (program.find('/') != std::string::npos) return program;
  std::string path = search_path(env);
  int err = ENOENT;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = path.find(':', begin);
    // An empty entry means the current directory: "/a::/b" gives "/a", "." and "/b".
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  fail("{}: {}", program, system_text(err));
}

// A child-side pipe end must not sit on 0, 1 or 2 (possible when this process has one of them
// closed), or one dup2 of the spawn could overwrite another's source.
void keep_off_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return;
  // Asks for the lowest free descriptor from 3 up; reset then closes the low one.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail("pipe: {}", system_text(errno));
  fd.reset(moved);
}

struct PipePair {
  UniqueFd parent;
  UniqueFd child;
};

// `child_reads`: the child's end is the read end (its stdin).
PipePair make_pipe(bool child_reads) {
  int fds[2];
  // With close-on-exec set from the start, a child spawned by another thread at this moment cannot
  // carry the ends past its exec. A stray copy of a write end would keep the reader from seeing
  // end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe: {}", system_text(errno));
  // Owned at once, so that a failure in keep_off_stdio closes both ends.
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  PipePair pair = child_reads ? PipePair{std::move(write_end), std::move(read_end)}
                              : PipePair{std::move(read_end), std::move(write_end)};
  keep_off_stdio(pair.child);
  return pair;
}

// Collects what the child does between its creation and the exec. File actions run in the order
// they were added, so each stream must be set up before finish, which closes all from 3 up, and
// finish must come before spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns the parent's end of a pipe, or an empty fd.
  UniqueFd stream(Stdio mode, int target, std::vector<UniqueFd>& child_ends) {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stdio::Pipe) {
      PipePair pair = make_pipe(target == 0);
      // The action stores a bare descriptor number, so the child's end has to stay open until the
      // spawn; child_ends keeps it. The copy made by dup2 lacks close-on-exec and so survives the
      // exec.
      posix_spawn_file_actions_adddup2(&actions_, pair.child.get(), target);
      child_ends.push_back(std::move(pair.child));
      return std::move(pair.parent);
    }
    // In the remaining case no action is added, and the child keeps our stream.
    return UniqueFd();
  }

  void finish(const std::optional<std::filesystem::path>& working_dir) {
    if (working_dir) posix_spawn_file_actions_addchdir_np(&actions_, working_dir->c_str());
    // Nothing but the three standard streams reaches the child, whoever opened what.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A blocked or ignored signal stays so across exec. An empty mask and default actions give the
    // child a fresh start and undo our ignoring of SIGPIPE.
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  // Returns the error number itself, or 0; the caller must not look at errno.
  int spawn(pid_t* pid, const std::string& path, char* const argv[], char* const envp[]) {
    return ::posix_spawn(pid, path.c_str(), &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn.
// The closing null marks the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  // The caller waits for ended processes only, so anything but a normal exit was a signal, and
  // si_status holds its number.
  return ExitStatus::killed(info.si_status);
}

// The status when the process has ended (reaping it), else nullopt.
std::optional<ExitStatus> reap(int pidfd, bool block, const std::string& program) {
  for (;;) {
    // Zeroed because a WNOHANG call with nothing to report also returns 0; a si_pid still at 0
    // tells the two cases apart.
    siginfo_t info{};
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                      WEXITED | (block ? 0 : WNOHANG));
    if (rc == 0) {
      if (info.si_pid == 0) return std::nullopt;
      return status_of(info);
    }
    if (errno != EINTR) fail("{}: waitid: {}", program, system_text(errno));
  }
}

// Kills the child and leaves its reaping to a background thread: SIGKILL takes effect at once,
// but the exit may still take a moment (or long, for a process stuck in the kernel).
void kill_in_background(int pidfd) {
  ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  // Holds the bare number, so whoever runs it owns the descriptor and closes it after the blocking
  // wait.
  auto reap_and_close = [pidfd] {
    try {
      reap(pidfd, true, "");
    } catch (const Error&) {
      // Nothing left to reap: someone else collected it.
    }
    ::close(pidfd);
  };
  try {
    // A child that has already ended is collected here, which saves a thread.
    if (reap(pidfd, false, "")) {
      ::close(pidfd);
      return;
    }
    std::thread(reap_and_close).detach();
  } catch (const std::exception&) {
    reap_and_close();  // no thread to be had: reap here rather than leave a zombie
  }
}

// The parent's side of a new child. A stream that is not piped has an empty descriptor here.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;
};

// Checks come before any pipe or process exists, so a bad command fails with nothing to undo.
Spawned spawn_raw(const Command& command) {
  ignore_sigpipe_once();
  for (const auto& arg : command.args) check_c_string(command, arg, "an argument");
  check_c_string(command, command.program, "the program name");
  std::vector<std::string> env = build_env(command);
  std::string path = resolve_program(command, env);
  // Tested beforehand so that the error can name the directory; posix_spawn would return a bare
  // error number.
  if (command.working_dir && ::access(command.working_dir->c_str(), X_OK) != 0)
    fail("{}: {}: {}", command.program, command.working_dir->string(), system_text(errno));

  SpawnSetup setup;
  // Closes our copies of the child's ends when this function returns or throws. If we kept the
  // write end of its stdout, our reads would not reach end of file after the child exits.
  std::vector<UniqueFd> child_ends;
  Spawned s;
  s.in = setup.stream(command.stdin_mode, 0, child_ends);
  s.out = setup.stream(command.stdout_mode, 1, child_ends);
  s.err = setup.stream(command.stderr_mode, 2, child_ends);
  setup.finish(command.working_dir);

  // The child sees its name as the command gave it, not the path found by the search.
  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = c_strings(argv_texts);
  auto envp = c_strings(env);
  int rc = setup.spawn(&s.pid, path, argv.data(), envp.data());
  if (rc != 0) fail("{}: {}", command.program, system_text(rc));

  // An ended child holds its pid until it is reaped, so the number still means this child.
  int pidfd = ::pidfd_open(s.pid, 0);
  if (pidfd < 0) {
    // Saved first, because kill and waitpid may overwrite errno. Without a pidfd nobody could
    // watch the child, so it is ended here.
    int err = errno;
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    fail("{}: pidfd_open: {}", command.program, system_text(err));
  }
  s.pidfd.reset(pidfd);
  return s;
}

void set_nonblocking(const UniqueFd& fd) {
  // Lets feed and drain loop until EAGAIN instead of hanging. The child's end of the pipe is a
  // separate open file and stays blocking.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

[[noreturn]] void rethrow_io(const error_code& ec, const std::string& label) {
  // Cancellation keeps its own exception type, so that handlers for Error, as in feed_all, do not
  // swallow it.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  fail("{}: {}", label, ec.message());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Command& Command::set_env(std::string name, std::string value) {
  // Changes are appended, not merged; build_env applies them in this order.
  env_changes.push_back({std::move(name), std::move(value)});
  return *this;
}

Command& Command::unset_env(std::string name) {
  env_changes.push_back({std::move(name), std::nullopt});
  return *this;
}

ExitStatus ExitStatus::exited(int code) { return ExitStatus(false, code); }
ExitStatus ExitStatus::killed(int signal) { return ExitStatus(true, signal); }

// Exactly one of code and signal has a value, depending on how the process ended.
std::optional<int> ExitStatus::code() const {
  if (killed_) return std::nullopt;
  return value_;
}

std::optional<int> ExitStatus::signal() const {
  if (!killed_) return std::nullopt;
  return value_;
}

std::string ExitStatus::display() const {
  // An exit with code 1 gives "exit status: 1", a SIGKILL gives "signal: 9".
  return fmt::format("{}: {}", killed_ ? "signal" : "exit status", value_);
}

// ---------------------------------------------------------------------------------------------

PipeWriter::PipeWriter(asio::posix::stream_descriptor pipe, std::string label)
    : pipe_(std::move(pipe)), label_(std::move(label)) {}

awaitable<void> PipeWriter::write_all(std::string_view bytes) {
  // async_write goes on until all bytes are written or an error occurs. The bytes are not copied,
  // so the caller must keep them alive until the coroutine finishes.
  auto [ec, n] = co_await asio::async_write(pipe_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) rethrow_io(ec, label_);
}

void PipeWriter::close() {
  error_code ignored;
  // The child sees end of file on its stdin once this last write end is gone.
  pipe_.close(ignored);
}

PipeReader::PipeReader(asio::posix::stream_descriptor pipe, std::string label)
    : pipe_(std::move(pipe)), label_(std::move(label)) {}

awaitable<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                asio::as_tuple(asio::use_awaitable));
  // End of file is reported as 0 bytes, so callers should pass a buffer that is not empty to keep
  // that meaning clear.
  if (ec == asio::error::eof) co_return 0;
  if (ec) rethrow_io(ec, label_);
  co_return n;
}

awaitable<std::string> PipeReader::read_all() {
  std::string all;
  for (;;) {
    std::size_t old = all.size();
    // Grows by a full chunk to read straight into the string, then cuts back to what arrived. A
    // read of 0 bytes ends the loop.
    all.resize(old + kChunk);
    std::size_t n = 0;
    try {
      n = co_await read_some({all.data() + old, kChunk});
    } catch (...) {
      all.resize(old);
      throw;
    }
    all.resize(old + n);
    if (n == 0) co_return all;
  }
}

LineReader::LineReader(PipeReader pipe) : pipe_(std::move(pipe)) {}

// start_ marks the first byte not yet returned, and scanned_ counts the bytes after it known to
// hold no newline. With "ab\ncd" buffered, "ab" is returned and start_ becomes 3; the next call
// finds no newline, sets scanned_ to 2, shifts "cd" to the front and reads more. If "e\n" arrives,
// the search starts at 2 and "cde" is returned.
awaitable<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    std::size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size() - start_;
    if (ended_) {
      // Text that ends in a newline yields no extra empty line; a last line without one is still
      // returned.
      if (scanned_ == 0) co_return std::nullopt;
      std::string last = buffer_.substr(start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      co_return last;
    }
    // Returned lines are dropped just before a read, so many lines from one chunk cost a single
    // shift.
    buffer_.erase(0, start_);
    start_ = 0;
    std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    std::size_t n = 0;
    try {
      n = co_await pipe_.read_some({buffer_.data() + old, kChunk});
    } catch (...) {
      buffer_.resize(old);  // a cancelled read leaves the reader as it was
      throw;
    }
    buffer_.resize(old + n);
    if (n == 0) ended_ = true;
  }
}

// ---------------------------------------------------------------------------------------------

Child::Child(asio::any_io_executor executor, std::string program)
    : program_(std::move(program)), exit_watch_(std::move(executor)) {}

Child Child::spawn(const asio::any_io_executor& executor, const Command& command) {
  Spawned s = spawn_raw(command);
  Child child(executor, command.program);
  child.pid_ = s.pid;
  // The pidfd passes to asio, which can then wait for the exit without blocking a thread. From
  // here on an open exit_watch_ means that this object answers for the process.
  child.exit_watch_.assign(s.pidfd.release());
  auto descriptor = [&](UniqueFd& fd) { return asio::posix::stream_descriptor(executor, fd.release()); };
  if (s.in) child.stdin_.emplace(descriptor(s.in), command.program + " stdin");
  if (s.out) child.stdout_.emplace(descriptor(s.out), command.program + " stdout");
  if (s.err) child.stderr_.emplace(descriptor(s.err), command.program + " stderr");
  return child;
}

Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      exit_watch_(std::move(other.exit_watch_)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
  // A moved-from optional still counts as filled, so it is emptied; otherwise a take on the old
  // object would hand out a dead pipe instead of failing.
  other.stdin_.reset();
  other.stdout_.reset();
  other.stderr_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed, if still unreaped, before the new one takes its place.
    abandon();
    program_ = std::move(other.program_);
    pid_ = std::exchange(other.pid_, -1);
    exit_watch_ = std::move(other.exit_watch_);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    other.stdin_.reset();
    other.stdout_.reset();
    other.stderr_.reset();
  }
  return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() noexcept {
  // Closed after a move, so the source of a move does not touch the process.
  if (!exit_watch_.is_open()) return;
  // With a status recorded the process has been reaped, and the descriptor just needs closing.
  if (status_) {
    error_code ignored;
    exit_watch_.close(ignored);
    return;
  }
  // release gives up the descriptor without closing it; the background work closes it after
  // reaping.
  kill_in_background(exit_watch_.release());
}

// The writer now owns the pipe: close_stdin has no effect any more, and the child gets end of file
// when the writer is closed or destroyed.
PipeWriter Child::take_stdin() {
  if (!stdin_) fail("{}: stdin is not piped or was taken", program_);
  PipeWriter w = std::move(*stdin_);
  stdin_.reset();
  return w;
}

PipeReader Child::take_stdout() {
  if (!stdout_) fail("{}: stdout is not piped or was taken", program_);
  PipeReader r = std::move(*stdout_);
  stdout_.reset();
  return r;
}

PipeReader Child::take_stderr() {
  if (!stderr_) fail("{}: stderr is not piped or was taken", program_);
  PipeReader r = std::move(*stderr_);
  stderr_.reset();
  return r;
}

awaitable<void> Child::write_stdin(std::string_view bytes) {
  if (!stdin_) fail("{}: stdin is not piped or was taken", program_);
  // Waits while the pipe is full. A child that is itself stuck writing output which nobody reads
  // will not empty it.
  co_await stdin_->write_all(bytes);
}

void Child::close_stdin() { stdin_.reset(); }

std::optional<ExitStatus> Child::try_wait() {
  // A process can be reaped once, so the status is kept and later calls return it.
  if (!status_ && exit_watch_.is_open()) status_ = reap(exit_watch_.native_handle(), false, program_);
  return status_;
}

awaitable<ExitStatus> Child::wait() {
  for (;;) {
    if (auto status = try_wait()) co_return *status;
    if (!exit_watch_.is_open()) fail("{}: no process to wait for", program_);
    // A pidfd turns readable when its process ends. The loop then asks try_wait again instead of
    // trusting the wakeup.
    co_await exit_watch_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
}

bool Child::kill() {
  if (status_ || !exit_watch_.is_open()) return false;
  // Sent through the pidfd, so it cannot hit another process that got the same pid. The child
  // still has to be waited for afterwards.
  return ::pidfd_send_signal(exit_watch_.native_handle(), SIGKILL, nullptr, 0) == 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The blocking run: one poll loop over the pipes, then over the exit, all under one deadline.
class BlockingRun {
 public:
  BlockingRun(const Command& command, std::optional<std::chrono::milliseconds> limit,
              std::optional<std::string> input)
      : program_(command.program), limit_(limit), input_(std::move(input)) {
    // A copy, so that given input can force a stdin pipe without changing the caller's command.
    Command actual = command;
    if (input_) actual.stdin_mode = Stdio::Pipe;
    // Taken before the spawn, so starting the child counts toward the limit.
    if (limit_) deadline_ = std::chrono::steady_clock::now() + *limit_;
    s_ = spawn_raw(actual);
    for (UniqueFd* fd : {&s_.in, &s_.out, &s_.err})
      if (*fd) set_nonblocking(*fd);
    // With nothing to send, stdin is closed at once and the child sees end of file. Thus an open
    // s_.in implies input that is present and not empty, which feed relies on.
    if (s_.in && (!input_ || input_->empty())) s_.in.reset();
  }
  ~BlockingRun() {
    // Reached with an open pidfd when the run failed, for instance by timeout.
    if (s_.pidfd) kill_in_background(s_.pidfd.release());
  }

  RunResult finish() {
    while (s_.in || s_.out || s_.err) pump_streams();
    // The streams end first, then the exit is awaited. A grandchild that keeps an output pipe open
    // therefore prolongs the run until it closes the pipe or the deadline passes.
    while (!status_) {
      wait_ready({pollfd{s_.pidfd.get(), POLLIN, 0}});
      status_ = reap(s_.pidfd.get(), false, program_);
    }
    // The child has been reaped, so the destructor must find nothing to kill.
    s_.pidfd.reset();
    return RunResult{*status_, std::move(out_), std::move(err_)};
  }

 private:
  void pump_streams() {
    // Built anew each round, since a finished stream drops out. Serving all three together avoids
    // a deadlock where the child blocks on full output while we block on its input.
    std::vector<pollfd> fds;
    if (s_.in) fds.push_back({s_.in.get(), POLLOUT, 0});
    if (s_.out) fds.push_back({s_.out.get(), POLLIN, 0});
    if (s_.err) fds.push_back({s_.err.get(), POLLIN, 0});
    fds = wait_ready(std::move(fds));
    for (const auto& p : fds) {
      // A hangup or error is flagged even though it was not asked for; the read or write that
      // follows finds out what happened and closes the stream.
      if (p.revents == 0) continue;
      if (p.fd == s_.in.get()) feed();
      else if (p.fd == s_.out.get()) drain(s_.out, out_);
      else drain(s_.err, err_);
    }
  }

  // Polls until something is ready; past the deadline the child is killed and the run fails.
  std::vector<pollfd> wait_ready(std::vector<pollfd> fds) {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning with a zero timeout. Once
        // the deadline has passed, poll gets 0 and still reports what is ready.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n > 0) return fds;
      // A limit of 1500 ms reads as "timed out after 1.5 s". The exception unwinds to the
      // destructor, which kills the child.
      if (n == 0) fail("{}: timed out after {:g} s", program_, limit_->count() / 1000.0);
      if (errno != EINTR) fail("{}: poll: {}", program_, system_text(errno));
    }
  }

  // A child that stops reading its input (EPIPE and the like) just gets no more of it.
  void feed() {
    while (written_ < input_->size()) {
      ssize_t n = ::write(s_.in.get(), input_->data() + written_, input_->size() - written_);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        // The pipe is full: written_ remembers the position, and the next round continues there.
        return;
      } else {
        break;
      }
    }
    // Reached when all is written or the child stopped reading; closing tells the child that its
    // input is over.
    s_.in.reset();
  }

  void drain(UniqueFd& fd, std::string& into) {
    char chunk[kChunk];
    for (;;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        if (n < 0) fail("{}: read: {}", program_, system_text(errno));
        // A read of 0 is end of file; the closed stream then leaves the poll set.
        fd.reset();
        return;
      }
    }
  }

  std::string program_;
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::string> input_;
  std::size_t written_ = 0;
  Spawned s_;
  std::string out_, err_;
  std::optional<ExitStatus> status_;
};

}  // namespace

RunResult run(const Command& command, std::optional<std::chrono::milliseconds> time_limit,
              std::optional<std::string> input) {
  BlockingRun run(command, time_limit, std::move(input));
  // Returning a result means that the outputs were read to their end and the child was reaped.
  return run.finish();
}

namespace {

// A child that stops reading its input just gets no more of it; its status tells the rest.
awaitable<void> feed_all(std::optional<PipeWriter>& pipe, const std::optional<std::string>& bytes) {
  if (!pipe) co_return;
  try {
    if (bytes) co_await pipe->write_all(*bytes);
  } catch (const Error&) {
  }
  // Runs after success and after a failed write alike, because a child reading to end of file
  // would otherwise wait forever. Cancellation passes through, and the pipe closes with its owner.
  pipe->close();
}

awaitable<std::string> read_whole(std::optional<PipeReader>& pipe) {
  // A stream that is not piped counts as empty output.
  if (!pipe) co_return std::string();
  co_return co_await pipe->read_all();
}

}  // namespace

awaitable<RunResult> run_async(Command command, std::optional<std::string> input) {
  using namespace asio::experimental::awaitable_operators;
  if (input) command.stdin_mode = Stdio::Pipe;
  // If anything below throws or is cancelled, destroying this object kills the child.
  Child child = Child::spawn(co_await asio::this_coro::executor, command);
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out, err;
  if (command.stdin_mode == Stdio::Pipe) in.emplace(child.take_stdin());
  if (command.stdout_mode == Stdio::Pipe) out.emplace(child.take_stdout());
  if (command.stderr_mode == Stdio::Pipe) err.emplace(child.take_stderr());
  // All three run at once, so a child that fills one pipe is not held up by another. feed_all
  // returns nothing and leaves no place in the result, hence two values. If one fails, the others
  // are cancelled.
  auto [out_bytes, err_bytes] = co_await (feed_all(in, input) && read_whole(out) && read_whole(err));
  // Waiting comes after the reads, as a child blocked on a full output pipe would not exit.
  ExitStatus status = co_await child.wait();
  co_return RunResult{status, std::move(out_bytes), std::move(err_bytes)};
}

}  // namespace pelko::process
