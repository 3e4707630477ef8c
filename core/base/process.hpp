// Child processes: one way to start outside programs (agent CLI, git, checks, bwrap probe),
// with piped standard streams read as raw bytes, exit statuses, and kill on drop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace pelko::process {

template <class T>
using awaitable = boost::asio::awaitable<T>;

enum class Stdio { Pipe, Null, Inherit };

// One change to the inherited (or cleared) environment: set, or unset when `value` is empty.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

struct Command {
  // Looked up on PATH when it holds no slash (the child's PATH when the command sets one).
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> working_dir{};
  // False: the child starts from an empty environment instead of ours.
  bool inherit_env = true;
  // Applied in order over the starting environment.
  std::vector<EnvChange> env_changes{};
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;

  Command& set_env(std::string name, std::string value);
  Command& unset_env(std::string name);
};

class ExitStatus {
 public:
  // Exit code 0; only there so that results can sit in containers and asio's completions.
  ExitStatus() = default;
  static ExitStatus exited(int code);
  static ExitStatus killed(int signal);

  std::optional<int> code() const;
  std::optional<int> signal() const;
  bool success() const { return !killed_ && value_ == 0; }
  // "exit status: 1" or "signal: 9".
  std::string display() const;
  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(bool killed, int value) : killed_(killed), value_(value) {}
  bool killed_ = false;
  int value_ = 0;
};

// The parent's end of the child's standard input.
class PipeWriter {
 public:
  PipeWriter(boost::asio::posix::stream_descriptor pipe, std::string label);
  // Writes every byte (`bytes` must stay valid until it completes); a closed reader fails.
  awaitable<void> write_all(std::string_view bytes);
  void close();
  bool is_open() const { return pipe_.is_open(); }

 private:
  boost::asio::posix::stream_descriptor pipe_;
  std::string label_;
};

// The parent's end of the child's standard output or error, read as raw bytes.
class PipeReader {
 public:
  PipeReader(boost::asio::posix::stream_descriptor pipe, std::string label);
  // Some bytes into `buffer`; 0 at the end of the stream.
  awaitable<std::size_t> read_some(std::span<char> buffer);
  // Everything up to the end of the stream.
  awaitable<std::string> read_all();

 private:
  boost::asio::posix::stream_descriptor pipe_;
  std::string label_;
};

// Splits a stream into lines at "\n". Lines are raw bytes of any length, never decoded: what
// they hold (invalid UTF-8, a "\r" before the "\n") is the caller's business.
class LineReader {
 public:
  explicit LineReader(PipeReader pipe);
  // The next line without its "\n"; a last line without one still counts; nullopt at the end.
  awaitable<std::optional<std::string>> next_line();

 private:
  PipeReader pipe_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in `buffer_`
  std::size_t scanned_ = 0;  // no "\n" before this offset from `start_` on
  bool ended_ = false;
};

// A running child. Not thread-safe: share it behind an async mutex. Dropping it kills the
// process (SIGKILL) if it still runs and reaps it in the background, without waiting.
class Child {
 public:
  // Starts the command; its pipes and exit watch run on `executor`. The child gets only the
  // three standard streams: every other descriptor of this process is closed in it.
  static Child spawn(const boost::asio::any_io_executor& executor, const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }

  // Each piped stream can be taken out once, to be owned by another task; a stream that is
  // not piped, or already taken, throws.
  PipeWriter take_stdin();
  PipeReader take_stdout();
  PipeReader take_stderr();

  // On the stdin pipe while it is still in the child handle.
  awaitable<void> write_stdin(std::string_view bytes);
  void close_stdin();

  awaitable<ExitStatus> wait();
  // The status when the process has ended (and is now reaped), else nullopt.
  std::optional<ExitStatus> try_wait();
  // Sends SIGKILL unless the process is already reaped (false then); wait() reaps it.
  bool kill();

 private:
  Child(boost::asio::any_io_executor executor, std::string program);
  void abandon() noexcept;

  std::string program_;
  pid_t pid_ = -1;
  boost::asio::posix::stream_descriptor exit_watch_;  // pidfd: readable once the child ended
  std::optional<ExitStatus> status_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

struct RunResult {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the command to its end, blocking the calling thread, and collects the piped output
// streams. `input` is written to its stdin (which is then a pipe), a reader that stops early
// included. Past `time_limit` the child is killed and the run fails with "timed out after
// {} s"; the output of its own children that keep the pipes open is not waited for.
RunResult run(const Command& command,
              std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
              std::optional<std::string> input = std::nullopt);

// The same on the calling coroutine's executor; bound it with async::with_timeout. When the
// caller stops waiting, the child is killed.
awaitable<RunResult> run_async(Command command, std::optional<std::string> input = std::nullopt);

}  // namespace pelko::process
