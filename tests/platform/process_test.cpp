#include "platform/process.hpp"
#include "support/fake_programs.hpp"
#include "support/testing.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

namespace orvex::process {
namespace {

using orvex::testing::FakePrograms;
using orvex::testing::ReadFile;
using orvex::testing::ShellQuote;
using orvex::testing::TempDir;

// Points this process's stdout and stderr at files while alive, so a test can see what a
// child with inherited streams wrote.
class CapturedStreams {
public:
  explicit CapturedStreams(const TempDir &dir)
      : outPath_(dir / "captured.out"), errPath_(dir / "captured.err") {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    redirect(outPath_, 1);
    redirect(errPath_, 2);
  }
  ~CapturedStreams() { restore(); }

  void restore() {
    if (savedOut_ >= 0) {
      ::dup2(savedOut_, 1);
      ::dup2(savedErr_, 2);
      ::close(savedOut_);
      ::close(savedErr_);
      savedOut_ = savedErr_ = -1;
    }
  }
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }

private:
  static void redirect(const std::string &path, int target) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, target);
    ::close(fd);
  }

  std::string outPath_;
  std::string errPath_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

TEST(Process, PassesEachArgumentUnchangedWithoutAShell) {
  FakePrograms fakes;
  fakes.add("tool", {});
  const std::vector<std::string> args = {"two words", "", "$HOME", "a;b", "'quoted'", "*", "-n"};

  ASSERT_TRUE(process::Run(fakes.path("tool"), args, Output::Discarded));

  EXPECT_EQ(fakes.calls("tool"), std::vector<std::vector<std::string>>{args});
}

TEST(Process, FindsProgramsThroughPath) {
  // "sh" is found on the test's own PATH; its exit status comes back as the error.
  const auto result = process::Run("sh", {"-c", "exit 0"}, Output::Discarded);
  EXPECT_TRUE(result) << result.error().message();
}

TEST(Process, ReportsHowAChildEnded) {
  struct Case {
    const char *name;
    std::string script;
    std::string message;
    int exitStatus; // expected ExitStatus detail, or -1
    int killedBy;   // expected KilledBySignal detail, or 0
  };
  const Case cases[] = {
      {"exit status", "exit 3", "exit status 3", 3, 0},
      {"high exit status", "exit 255", "exit status 255", 255, 0},
      {"killed", "kill -KILL $$", "signal: killed", -1, SIGKILL},
      {"terminated", "kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = process::Run("sh", {"-c", c.script}, Output::Discarded);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    const auto *status = result.error().find<ExitStatus>();
    const auto *signal = result.error().find<KilledBySignal>();
    if (c.exitStatus >= 0) {
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->code, c.exitStatus);
      EXPECT_EQ(signal, nullptr);
    } else {
      ASSERT_NE(signal, nullptr);
      EXPECT_EQ(signal->signal, c.killedBy);
      EXPECT_EQ(status, nullptr);
    }
  }
}

TEST(Process, ProgramThatCannotStartIsAnError) {
  const auto missing = process::Run("orvex-no-such-program", {}, Output::Discarded);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"orvex-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(errnoOf(missing.error()), ENOENT);

  const auto missingPath = process::Run("/nonexistent/orvex-tool", {}, Output::Discarded);
  ASSERT_FALSE(missingPath);
  EXPECT_EQ(missingPath.error().message(),
            "fork/exec /nonexistent/orvex-tool: no such file or directory");

  TempDir dir;
  orvex::testing::WriteFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  const auto notExecutable = process::Run(dir / "not-executable", {}, Output::Discarded);
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(errnoOf(notExecutable.error()), EACCES);
}

TEST(Process, StandardInputIsNeverConnected) {
  FakePrograms fakes;
  TempDir dir;
  fakes.addScript("tool", "/bin/readlink /proc/$$/fd/0 > " + ShellQuote(dir / "stdin"));

  ASSERT_TRUE(process::Run(fakes.path("tool"), {}, Output::Shown));

  EXPECT_EQ(ReadFile(dir / "stdin"), "/dev/null\n");
}

TEST(Process, OutputModesRouteStreams) {
  struct Case {
    const char *name;
    Output output;
    bool outShown;
    bool errShown;
  };
  const Case cases[] = {
      {"shown", Output::Shown, true, true},
      {"discarded", Output::Discarded, false, false},
      {"errors shown", Output::ErrorsShown, false, true},
  };
  FakePrograms fakes;
  fakes.add("tool", {.out = "to stdout\n", .err = "to stderr\n", .exitCode = 0});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedStreams captured(dir);
    const auto result = process::Run(fakes.path("tool"), {}, c.output);
    captured.restore();
    ASSERT_TRUE(result);
    EXPECT_EQ(captured.out(), c.outShown ? "to stdout\n" : "");
    EXPECT_EQ(captured.err(), c.errShown ? "to stderr\n" : "");
  }
}

TEST(Process, ChildStartsWithDefaultSignalHandling) {
  // A daemon blocks SIGTERM and ignores SIGINT for itself; its children must not inherit that.
  sigset_t block;
  sigset_t saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore {};
  struct sigaction savedInt {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &savedInt);

  const auto term = process::Run("sh", {"-c", "kill -TERM $$; exit 0"}, Output::Discarded);
  const auto interrupt = process::Run("sh", {"-c", "kill -INT $$; exit 0"}, Output::Discarded);

  ::sigaction(SIGINT, &savedInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error().message(), "signal: terminated");
  ASSERT_FALSE(interrupt);
  EXPECT_EQ(interrupt.error().message(), "signal: interrupt");
}

TEST(Process, WaitSurvivesInterruptingSignals) {
  struct sigaction handler {};
  struct sigaction saved {};
  handler.sa_handler = [](int) {};
  handler.sa_flags = 0; // no SA_RESTART: waitpid sees EINTR
  ::sigaction(SIGALRM, &handler, &saved);
  itimerval every10ms{{0, 10000}, {0, 10000}};
  ::setitimer(ITIMER_REAL, &every10ms, nullptr);

  const auto result = process::Run("sh", {"-c", "sleep 0.2; exit 4"}, Output::Discarded);

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "exit status 4");
}

TEST(Process, ChildIsWaitedForWhenItsOwnerGoesAway) {
  TempDir dir;
  pid_t pid = -1;
  {
    auto child = Child::Start("sh", {"-c", "sleep 0.1; echo done > " + ShellQuote(dir / "done")},
                              Output::Discarded);
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
    Child moved = std::move(*child); // the moved-from handle must not wait or reap
  }
  // The destructor waited: the child finished its work and is no longer our child.
  EXPECT_EQ(ReadFile(dir / "done"), "done\n");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WaitReportsTerminationOnce) {
  auto child = Child::Start("sh", {"-c", "exit 7"}, Output::Discarded);
  ASSERT_TRUE(child);
  const auto first = child->Wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->signaled);
  EXPECT_EQ(first->code, 7);
  EXPECT_FALSE(first->succeeded());
  EXPECT_FALSE(child->Wait());
}

TEST(RunCaptured, CapturesStandardOutputAndHowTheChildEnded) {
  const auto ran =
      RunCaptured("sh", {"-c", "echo \"$0|$1\"; echo noise >&2; exit 4", "a b", "$HOME"},
                  std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out, "a b|$HOME\n"); // arguments passed unchanged, standard error dropped
  EXPECT_FALSE(ran->timedOut);
  EXPECT_FALSE(ran->termination.signaled);
  EXPECT_EQ(ran->termination.code, 4);

  const auto large =
      RunCaptured("sh", {"-c", "head -c 200000 /dev/zero"}, std::chrono::seconds(60));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->out.size(), CaptureLimit);
  EXPECT_TRUE(large->termination.succeeded());

  const auto missing = RunCaptured("orvex-no-such-program", {}, std::chrono::seconds(60));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "exec: \"orvex-no-such-program\": executable file not found in $PATH");
}

TEST(RunCaptured, TimeLimitEndsTheChildAndEverythingItStarted) {
  TempDir dir;
  const auto ran = RunCaptured(
      "sh", {"-c", "sleep 600 & echo $! > " + ShellQuote(dir / "pid") + "; echo started; wait"},
      std::chrono::milliseconds(500));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->timedOut);
  EXPECT_TRUE(ran->termination.signaled);
  EXPECT_EQ(ran->out, "started\n");
  const pid_t sleeper = std::stoi(ReadFile(dir / "pid"));
  EXPECT_TRUE(orvex::testing::WaitFor([&] { return orvex::testing::ProcessGone(sleeper); }));
}

TEST(RunCaptured, DescendantHoldingTheOutputDoesNotKeepTheCallerWaiting) {
  TempDir dir;
  // The child ends at once; its background sleeper keeps a copy of the output pipe.
  const auto ran =
      RunCaptured("sh", {"-c", "sleep 600 & echo $! > " + ShellQuote(dir / "pid") + "; echo done"},
                  std::chrono::seconds(120));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->timedOut);
  EXPECT_TRUE(ran->termination.succeeded());
  EXPECT_EQ(ran->out, "done\n");
  const pid_t sleeper = std::stoi(ReadFile(dir / "pid"));
  EXPECT_TRUE(orvex::testing::WaitFor([&] { return orvex::testing::ProcessGone(sleeper); }));
}

} // namespace
} // namespace orvex::process
