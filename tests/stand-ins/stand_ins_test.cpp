// The stand-ins themselves: what they record and what they print, run as real processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stand_ins.hpp"
#include "support/temp.hpp"

// Passed to the child as it stands at the spawn, so variables set by set_env() or ScopedEnv must
// be in place before a Child is built.
extern char** environ;

namespace pelko::test {
namespace {

namespace fs = std::filesystem;

// A child with piped stdin/stdout/stderr, started with posix_spawnp and this process's
// environment. Reads give up after 20 s so that a broken stand-in fails instead of hanging.
class Child {
 public:
  struct End {
    std::optional<int> code;  // absent when a signal ended it
    int signal = 0;
    std::string out, err;
  };

  explicit Child(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would hold
    // a write end of its own stdin and never see it close. The copies made by dup2 below don't
    // carry the flag, so 0, 1 and 2 stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    std::vector<char*> args;
    // The pointers refer to the caller's strings, which outlive the spawn call; the cast only
    // satisfies its signature.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    // The parent then closes the child's ends: while it held a write end of the output pipes,
    // reading them would never reach the end of the stream.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawnp: " + std::string(strerror(rc)));
  }

  // Ends a child that a test left running, for example after a failed assertion. After finish()
  // pid_ is -1, and the guard matters because kill(-1) would signal every process it may reach.
  ~Child() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void write(const std::string& data) {
    // A short write counts as a failure too. ASSERT_EQ returns only from this method, so the test
    // goes on with its next line.
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  void close_stdin() {
    // Marked closed with -1, since finish() and the destructor may both come here after a test has
    // already closed it.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next stdout line without its line feed; nullopt at the end of the stream.
  std::optional<std::string> read_line() {
    // One read may bring half a line or several. With "a\nb" in the buffer this returns "a" and
    // keeps "b" for the next call. A last piece without a line feed is not returned as a line; it
    // stays in buf_, where finish() picks it up.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill(out_, buf_)) return std::nullopt;
    }
  }

  // Stdout lines up to and including the first whose JSON "type" is `type`.
  std::vector<nlohmann::json> read_until(const std::string& type) {
    std::vector<nlohmann::json> lines;
    while (auto l = read_line()) {
      // A line that isn't JSON throws, which fails the test at once.
      lines.push_back(nlohmann::json::parse(*l));
      if (lines.back().value("type", "") == type) return lines;
    }
    ADD_FAILURE() << "no \"" << type << "\" line before the end of stdout";
    return lines;
  }

  // Closes stdin, reads both streams to their end and reaps the child.
  End finish() {
    close_stdin();
    End end;
    // Bytes that were read but never returned as lines come before what is still in the pipe.
    end.out = std::move(buf_);
    // Both streams at once, so a child filling one pipe never waits on the other.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* into[2] = {&end.out, &end.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      // The 20 s limit applies to each silence, not to the whole run. When it throws, pid_ is
      // still set, so the destructor kills the child.
      if (::poll(fds, 2, 20000) <= 0) throw std::runtime_error("the child did not end in 20 s");
      for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and
        // the read returning 0 is what retires the descriptor.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n <= 0)
          fds[i].fd = -1;  // poll ignores negative descriptors
        else
          into[i]->append(chunk, static_cast<std::size_t>(n));
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its number may be reused, so the destructor must not signal it.
    pid_ = -1;
    if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
  }

 private:
  static bool fill(int fd, std::string& into) {
    // Does a single read, of whatever is there up to 4096 bytes. False means the end of the stream
    // or a read error; silence throws instead.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) throw std::runtime_error("no output from the child in 20 s");
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  // Stdout bytes read from the pipe but not yet handed to the test.
  std::string buf_;
};

std::string user_line(const std::string& text) {
  // dump() escapes line feeds inside the text, so a message of several lines still takes one line
  // of stdin, and the final "\n" is the only real one.
  return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

std::vector<std::string> types_of(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string t = l.value("type", "");
    // Stream events share one type, so the inner type is added to tell them apart, as in
    // "stream_event:message_start".
    if (t == "stream_event") t += ":" + l["event"].value("type", "");
    out.push_back(t);
  }
  return out;
}

TEST(FakeClaude, RecordsItsProcessAndPlaysTheTurnsInOrder) {
  FakeClaude claude(ClaudeScript()
                        .session_id("s-1")
                        .answer("Bonjour à toi")
                        .turn(tool_turn("Bash", {{"command", "ls"}}, "Fait")));
  auto env = claude.set_env();
  ScopedEnv mark("PELKO_MARK", "é \"x\"");
  TempDir work;

  Child cli({FakeClaude::bin().string(), "-p", "--model", "sonnet", "two words"}, work.path());
  std::string first = user_line("salut");
  // Quotes and a line feed, to check that a message survives the trip as one line of stdin and is
  // recorded unchanged.
  std::string second = user_line("dis \"ça\"\nsur deux lignes");
  cli.write(first);
  auto turn1 = cli.read_until("result");
  // Sent only once the first turn's result has been read, so each answer is tied to its own
  // message.
  cli.write(second);
  auto turn2 = cli.read_until("result");
  auto end = cli.finish();

  EXPECT_EQ(types_of(turn1),
            (std::vector<std::string>{"system", "stream_event:message_start",
                                      "stream_event:content_block_delta",
                                      "stream_event:content_block_delta", "assistant", "result"}));
  EXPECT_EQ(turn1[0]["session_id"], "s-1");
  EXPECT_EQ(turn1[0]["model"], "sonnet");
  EXPECT_EQ(turn1[1]["event"]["message"]["id"], "msg_1");
  // The text is streamed in two pieces that join up to the whole, which the assistant line then
  // repeats.
  EXPECT_EQ(turn1[2]["event"]["delta"]["text"].get<std::string>() +
                turn1[3]["event"]["delta"]["text"].get<std::string>(),
            "Bonjour à toi");
  EXPECT_EQ(turn1[4]["message"]["content"][0]["text"], "Bonjour à toi");
  EXPECT_EQ(turn1[5]["subtype"], "success");

  EXPECT_EQ(types_of(turn2).front(), "stream_event:message_start");  // init comes once
  EXPECT_EQ(turn2[1]["message"]["content"][0]["name"], "Bash");
  EXPECT_EQ(turn2[1]["message"]["content"][0]["input"], (nlohmann::json{{"command", "ls"}}));
  // The closing text comes on the line just before the result, whatever number of tool lines
  // precede it.
  EXPECT_EQ(turn2[turn2.size() - 2]["message"]["content"][0]["text"], "Fait");
  EXPECT_EQ(end.code, 0);
  // read_until() already took each line up to the result, so anything left here would be output
  // after the turn.
  EXPECT_EQ(end.out, "");

  ASSERT_EQ(claude.starts(), 1);
  EXPECT_EQ(claude.argv(1), (std::vector<std::string>{"-p", "--model", "sonnet", "two words"}));
  EXPECT_EQ(claude.recording().program(1), FakeClaude::bin().string());
  EXPECT_EQ(claude.cwd(1), work.path());
  EXPECT_EQ(claude.env(1).at("PELKO_MARK"), "é \"x\"");
  // Recorded lines come without their line feed, hence the comparison with all but the last
  // character.
  EXPECT_EQ(claude.stdin_lines(1),
            (std::vector<std::string>{first.substr(0, first.size() - 1),
                                      second.substr(0, second.size() - 1)}));
  EXPECT_EQ(claude.stdin_json(1)[1]["message"]["content"], "dis \"ça\"\nsur deux lignes");
  EXPECT_EQ(claude.exit_code(1), 0);
}

TEST(FakeClaude, EachStartCanHaveItsOwnScriptAndResumeKeepsTheSessionId) {
  FakeClaude claude(ClaudeScript().answer("reprise"));
  // Starts count from 1. The crash uses up the first, and the second falls back to the base
  // script.
  claude.for_start(1, crash_before_init("plus de mémoire\n"));
  auto env = claude.set_env();

  Child crash({FakeClaude::bin().string(), "-p"});
  auto crashed = crash.finish();
  EXPECT_EQ(crashed.signal, SIGKILL);
  EXPECT_EQ(crashed.out, "");
  EXPECT_EQ(crashed.err, "plus de mémoire\n");
  // A process killed by a signal leaves no exit code in the recording.
  EXPECT_EQ(claude.exit_code(1), std::nullopt);

  Child resumed({FakeClaude::bin().string(), "-p", "--resume", "abc-123"});
  resumed.write(user_line("encore"));
  auto turn = resumed.read_until("result");
  EXPECT_EQ(turn.front()["subtype"], "init");
  EXPECT_EQ(turn.front()["session_id"], "abc-123");
  EXPECT_EQ(turn[turn.size() - 2]["message"]["content"][0]["text"], "reprise");
  EXPECT_EQ(resumed.finish().code, 0);
  EXPECT_EQ(claude.starts(), 2);
}

// Each member's process plays its own script, found by the guard policy its settings name;
// a start with a script of its own still wins.
TEST(FakeClaude, EachMemberCanHaveItsOwnScriptAndWriteFiles) {
  FakeClaude claude(ClaudeScript().answer("base"));
  claude.for_agent("dev", ClaudeScript().turn(
                              Turn{step::write_file("out.txt", "écrit\n")}.then(text_turn("dev"))));
  // This counts starts across all members, so the order of the four runs below matters: the third
  // is a "dev" one, which would answer "dev" without this override.
  claude.for_start(3, ClaudeScript().answer("third"));
  auto env = claude.set_env();
  TempDir work;
  auto settings = [](const std::string& id) {
    nlohmann::json hook = {{"command", "'/bin/pelko' --pelko-guard '/p/.pelko/guard/" + id + ".json'"}};
    return nlohmann::json{{"hooks", {{"PreToolUse", {{{"hooks", {hook}}}}}}}}.dump();
  };
  auto answer = [&](const std::vector<std::string>& argv) {
    // One new process per call, so each call adds one start to the count.
    Child cli(argv, work.path());
    cli.write(user_line("go"));
    auto turn = cli.read_until("result");
    cli.finish();
    return turn[turn.size() - 2]["message"]["content"][0]["text"].get<std::string>();
  };
  const std::string bin = FakeClaude::bin().string();
  EXPECT_EQ(answer({bin, "-p", "--settings", settings("dev")}), "dev");
  // The script gave a relative path, so the file lands in the process's working folder.
  EXPECT_EQ(read_text(work / "out.txt"), "écrit\n");
  // "chef" has no script of its own and gets the base one.
  EXPECT_EQ(answer({bin, "-p", "--settings", settings("chef")}), "base");
  EXPECT_EQ(answer({bin, "-p", "--settings", settings("dev")}), "third");
  EXPECT_EQ(answer({bin, "-p"}), "base");
}

TEST(FakeClaude, InterruptEndsTheTurnWithAnErrorAndTheSessionGoesOn) {
  FakeClaude claude(ClaudeScript().turn(stuck_turn()).answer("après"));
  auto env = claude.set_env();

  Child cli({FakeClaude::bin().string(), "-p"});
  cli.write(user_line("longue tâche"));
  auto started = cli.read_until("stream_event");  // init, message_start
  // Seeing this delta proves that the turn is under way before the interrupt is sent; read_until()
  // stopped at message_start, the line before it.
  ASSERT_EQ(cli.read_line().value_or(""), line::text_delta("…").dump());
  cli.write(R"({"request":{"subtype":"interrupt"},"request_id":"req-1","type":"control_request"})"
            "\n");
  auto stopped = cli.read_until("result");
  // The acknowledgement comes first, then the result that closes the turn, with nothing between
  // them.
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0]["type"], "control_response");
  EXPECT_EQ(stopped[0]["response"]["request_id"], "req-1");
  EXPECT_EQ(stopped[1]["subtype"], "error_during_execution");
  EXPECT_EQ(stopped[1]["is_error"], true);

  cli.write(user_line("et maintenant ?"));
  auto next = cli.read_until("result");
  EXPECT_EQ(next[next.size() - 2]["message"]["content"][0]["text"], "après");
  EXPECT_EQ(cli.finish().code, 0);
  // The two messages and the interrupt request between them.
  EXPECT_EQ(claude.stdin_lines(1).size(), 3u);
}

// With --replay-user-messages: a message is replayed when a turn takes it, a command is
// answered with no replay and uses no scripted turn, and one that comes during a turn waits
// behind it while a message is taken into it.
TEST(FakeClaude, ACommandIsAnsweredWithoutAReplayAndWaitsBehindTheRunningTurn) {
  FakeClaude claude(ClaudeScript()
                        .absorb_during_turns()
                        .command("/cost", Turn{step::emit(line::result(std::nullopt, {}, "0 $"))})
                        .turn(Turn{step::emit(line::message_start("msg_work")),
                                   step::sleep_ms(300), step::emit(line::result(std::nullopt))})
                        .answer("second"));
  auto env = claude.set_env();

  Child cli({FakeClaude::bin().string(), "-p", "--replay-user-messages"});
  cli.write(user_line("work"));
  // Returns at message_start, while the turn is in its 300 ms pause. The next two lines must be
  // written within that pause to arrive during the turn.
  auto started = cli.read_until("stream_event");
  cli.write(user_line("/cost"));
  cli.write(user_line("notice"));
  // The first result closes the running turn, and the second belongs to the command that waited.
  // "notice" came after "/cost" but is replayed in the first, because a message is taken into the
  // turn while a command is not.
  auto work = cli.read_until("result");
  auto cost = cli.read_until("result");
  cli.write(user_line("more"));
  auto more = cli.read_until("result");
  cli.finish();

  auto replays = [](const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : lines)
      if (l.value("type", "") == "user" && l.value("isReplay", false))
        texts.push_back(l["message"]["content"]);
    return texts;
  };
  EXPECT_EQ(replays(started), std::vector<std::string>{"work"});
  EXPECT_EQ(replays(work), std::vector<std::string>{"notice"});
  EXPECT_EQ(types_of(cost), std::vector<std::string>{"result"});
  EXPECT_EQ(cost[0]["result"], "0 $");
  EXPECT_EQ(replays(more), std::vector<std::string>{"more"});
  // The second scripted turn is still there for "more", which shows that the command didn't use it
  // up.
  EXPECT_EQ(more[more.size() - 2]["message"]["content"][0]["text"], "second");
}

TEST(FakeClaude, RawBytesStderrAndExitCodeComeOutExactly) {
  // Without the init line, stdout holds the scripted bytes alone. They are neither valid UTF-8 nor
  // complete JSON lines, so the test collects them with finish() and not read_until().
  FakeClaude claude(ClaudeScript().init_at(InitAt::never).turn(
      Turn{step::bytes("\xff\xfe pas de l'UTF-8\n"), step::raw("{\"type\":\"system\"} sans fin"),
           step::to_stderr("ligne 1\nligne 2"), step::exit_with(3)}));
  auto env = claude.set_env();

  Child cli({FakeClaude::bin().string(), "-p"});
  cli.write(user_line("vas-y"));
  auto end = cli.finish();
  EXPECT_EQ(end.out, "\xff\xfe pas de l'UTF-8\n{\"type\":\"system\"} sans fin");
  EXPECT_EQ(end.err, "ligne 1\nligne 2");
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(claude.exit_code(1), 3);
}

TEST(FakeClaude, AuthStatusPrintsTheChosenAnswer) {
  // A chosen identity is printed as one line of JSON with a line feed; a chosen output is printed
  // as given, with no line feed added.
  struct Case {
    ClaudeScript script;
    std::string out, err;
    int code;
  } cases[] = {
      {ClaudeScript(), R"({"loggedIn":true,"email":"fake@example.com"})" "\n", "", 0},
      {ClaudeScript().auth_identity({{"loggedIn", true}, {"orgName", "Acme"}}),
       R"({"loggedIn":true,"orgName":"Acme"})" "\n", "", 0},
      {ClaudeScript().auth_output("pas du JSON", 1, "non connecté"), "pas du JSON", "non connecté",
       1},
  };
  for (const auto& c : cases) {
    FakeClaude claude(c.script);
    auto env = claude.set_env();
    Child cli({FakeClaude::bin().string(), "auth", "status"});
    auto end = cli.finish();
    EXPECT_EQ(end.out, c.out);
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(end.code, c.code);
  }
}

TEST(FakeBwrap, ProbeAnswersWithTheChosenStatus) {
  FakeBwrap bwrap;
  bwrap.probe(1, "\nbwrap: No permissions to create new namespace\n");
  auto env = bwrap.set_env();
  std::vector<std::string> argv = {"bwrap"};
  argv.insert(argv.end(), FakeBwrap::probe_argv().begin(), FakeBwrap::probe_argv().end());

  auto refused = Child(argv).finish();
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "\nbwrap: No permissions to create new namespace\n");

  auto ok_env = bwrap.probe(0).set_env();
  auto ok = Child(argv).finish();
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.err, "");
  ASSERT_EQ(bwrap.calls(), 2);
  // The recorded arguments leave out the program's name.
  EXPECT_EQ(bwrap.argv(1), FakeBwrap::probe_argv());
}

TEST(FakeBwrap, RunsTheCommandAfterItsOptionsWithTheirFolderAndEnvironment) {
  FakeBwrap bwrap;
  FakeClaude claude;
  auto bwrap_env = bwrap.set_env();
  auto claude_env = claude.set_env();
  // Set in the parent so that its absence inside can only come from --unsetenv.
  ScopedEnv drop("DROP_ME", "1");
  TempDir work;

  std::vector<std::string> args = {"--die-with-parent", "--new-session", "--unshare-pid",
                                   "--ro-bind", "/", "/", "--tmpfs", "/tmp", "--bind",
                                   work.path().string(), work.path().string(), "--setenv",
                                   "INSIDE", "oui", "--unsetenv", "DROP_ME", "--chdir",
                                   work.path().string(), "--", FakeClaude::bin().string(),
                                   "auth", "status"};
  std::vector<std::string> argv = {"bwrap"};
  argv.insert(argv.end(), args.begin(), args.end());
  // No folder is passed to Child, so the working folder recorded below comes from --chdir.
  auto end = Child(argv).finish();

  EXPECT_EQ(end.code, 0) << end.err;
  // The inner command's output passes through unchanged.
  EXPECT_EQ(end.out, R"({"loggedIn":true,"email":"fake@example.com"})" "\n");
  EXPECT_EQ(bwrap.argv(1), args);
  EXPECT_EQ(bwrap.recording().program(1), (bwrap.bin_dir() / "bwrap").string());
  ASSERT_EQ(claude.starts(), 1);
  EXPECT_EQ(claude.argv(1), (std::vector<std::string>{"auth", "status"}));
  EXPECT_EQ(claude.cwd(1), work.path());
  auto inside = claude.env(1);
  EXPECT_EQ(inside.at("INSIDE"), "oui");
  EXPECT_EQ(inside.count("DROP_ME"), 0u);
}

TEST(FakeBwrap, FailsWhereBubblewrapWould) {
  // A missing bind source, an unknown option, a missing folder and an option short of its
  // arguments: each ends with status 1 and its message, before the command runs.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bind", "/nonexistent-pelko", "/x", "true"},
       "bwrap: Can't find source path /nonexistent-pelko: No such file or directory\n"},
      {{"--frobnicate", "true"}, "bwrap: Unknown option --frobnicate\n"},
      {{"--chdir", "/nonexistent-pelko", "true"},
       "bwrap: Can't chdir to /nonexistent-pelko: No such file or directory\n"},
      {{"--ro-bind", "/"}, "bwrap: --ro-bind takes 2 arguments\n"},
  };
  FakeBwrap bwrap;
  auto env = bwrap.set_env();
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"bwrap"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto end = Child(argv).finish();
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.err, c.err);
  }

  // The arguments below are valid and `true` would exit with 0, so the status and the message come
  // from the chosen failure.
  auto failing = bwrap.fail_runs(1, "bwrap: setting up uid map: Permission denied\n").set_env();
  auto end = Child({"bwrap", "--ro-bind", "/", "/", "true"}).finish();
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.err, "bwrap: setting up uid map: Permission denied\n");
}

}  // namespace
}  // namespace pelko::test
