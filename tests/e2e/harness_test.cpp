// The harness that the end-to-end tests rely on: output capture, signals, deadlines,
// clean-up of children and the private mount namespace.
#include "support/executable.hpp"
#include "support/fake_programs.hpp"
#include "support/testing.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

bool processGone(pid_t pid) {
  // Gone, or a zombie waiting for a reaper that is not ours.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the last ')', since the process name before it may contain brackets of its
  // own.
  const std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(Harness, StartedProcessReportsLinesSignalsAndExit) {
  // A shell runs its trap only after the current command ends, so the loop sleeps in short steps
  // and answers the signal quickly.
  auto process = StartProcess({"/bin/sh", "-c",
                               "trap 'echo bye; exit 3' TERM\n"
                               "echo starting; echo oops >&2; echo ready\n"
                               "while :; do sleep 0.05; done"});

  // "ready" is printed after the trap is set. A signal sent before that line could end the shell
  // without "bye" and exit code 3.
  const auto ready =
      process->waitForLine([](std::string_view line) { return line == "ready"; }, 10s);
  ASSERT_TRUE(ready.has_value());
  process->sendSignal(SIGTERM);
  const auto result = process->waitExit(10s);

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 3);
  // The shell caught the signal and exited by itself, so no ending signal is reported.
  EXPECT_EQ(result->signal, 0);
  EXPECT_EQ(result->out, "starting\nready\nbye\n");
  EXPECT_EQ(result->err, "oops\n");
  EXPECT_EQ(process->stdoutLines(), (std::vector<std::string>{"starting", "ready", "bye"}));
}

TEST(Harness, WaitsEndAtTheirDeadline) {
  // With exec the sleep takes the shell's place, so the later kill hits the only process there is.
  auto process = StartProcess({"/bin/sh", "-c", "echo partial; exec sleep 60"});

  EXPECT_FALSE(process->waitForLine([](std::string_view line) { return line == "never"; }, 50ms));
  // Running out of time gives an empty result and leaves the process alone, so it can still be
  // killed and waited for afterwards.
  EXPECT_FALSE(process->waitExit(50ms).has_value());
  process->sendSignal(SIGKILL);
  const auto result = process->waitExit(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->signal, SIGKILL);
  // A process ended by a signal has no exit code of its own, which the harness shows as -1.
  EXPECT_EQ(result->exitCode, -1);
  EXPECT_EQ(result->out, "partial\n");
}

TEST(Harness, DestructorKillsTheWholeProcessGroup) {
  pid_t grandchild = 0;
  {
    // The shell prints the pid of its background child and then waits, so both are alive when the
    // block ends and the destructor runs.
    auto process = StartProcess({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
    const auto line = process->waitForLine([](std::string_view) { return true; }, 10s);
    ASSERT_TRUE(line.has_value());
    grandchild = static_cast<pid_t>(std::stoi(*line));
  }
  // Polls, because a killed process does not vanish at once. The test is not its parent and cannot
  // wait for it directly.
  EXPECT_TRUE(WaitFor([&] { return processGone(grandchild); }));
}

TEST(Harness, FeedsStandardInputOfAnySize) {
  std::string input;
  // Runs until the text reaches 1 MiB, more than a pipe normally holds. cat stops reading when its
  // output is full, so input and output have to be served at the same time.
  for (int i = 0; input.size() < 1 << 20; ++i) {
    input += "line " + std::to_string(i) + "\n";
  }
  RunOptions options;
  options.stdinText = input;
  auto process = StartProcess({"/bin/cat"}, options);

  const auto result = process->waitExit(30s);

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->out, input);
}

TEST(Harness, LogsRunsAsLongAsJournalctlAndRunEndsItAtTheTimeout) {
  FakePrograms fakes;
  // PATH will hold only the directory of fakes, so sleep is called by its full path.
  fakes.addScript("journalctl", "echo following; exec /bin/sleep 60");
  RunOptions options;
  options.env["PATH"] = fakes.dir();

  // `logs` follows the journal for as long as journalctl runs.
  auto following = StartProcess({std::string(ExecutablePath), "logs"}, options);
  ASSERT_TRUE(
      following->waitForLine([](std::string_view line) { return line == "following"; }, 10s));
  EXPECT_FALSE(following->waitExit(100ms).has_value());

  // The limit applies to Run, which waits for the end itself; the process started above goes on
  // without it.
  options.timeout = 300ms;
  const RunResult result = testing::Run({"logs"}, options);

  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
}

TEST(Harness, IsolatedChildWritesOnlyIntoTheSandbox) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  Sandbox sandbox;
  sandbox.seedEtc("orvex-harness/seeded", "from the test\n");
  RunOptions options;
  options.isolated = &sandbox;
  auto process =
      StartProcess({"/bin/sh", "-c",
                    "cat /etc/orvex-harness/seeded && echo written > /etc/orvex-harness-probe && "
                    "echo binary > /usr/local/bin/orvex-harness-probe && test -d /etc/systemd"},
                   options);

  const auto result = process->waitExit(10s);

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0) << result->describe();
  EXPECT_EQ(result->out, "from the test\n");
  // Read from outside through the sandbox's own paths, which shows where the child's writes really
  // landed.
  EXPECT_EQ(ReadFile(sandbox.etcFile("orvex-harness-probe")), "written\n");
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-harness-probe")), "binary\n");
  EXPECT_TRUE(sandbox.etcExists("orvex-harness-probe"));
  EXPECT_FALSE(Exists("/etc/orvex-harness-probe"));
  EXPECT_FALSE(Exists("/usr/local/bin/orvex-harness-probe"));
}

TEST(Harness, LimitsAndSmallFileSystemsReachOnlyTheChild) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  Sandbox sandbox;
  TempDir dir;
  RunOptions options;
  options.isolated = &sandbox;
  options.maxOpenFiles = 64;
  options.tmpfs.push_back({dir.path(), 64 * 1024});
  // The last write does not fit in 64 KiB.
  auto process = StartProcess(
      {"/bin/sh", "-c",
       "ulimit -n; ulimit -Hn; echo inside > " + dir / "probe" + " && cat " + dir / "probe" +
           " && /bin/dd if=/dev/zero of=" + dir / "big" + " bs=1024 count=128 2>/dev/null"},
      options);

  const auto result = process->waitExit(10s);

  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->exitCode, 0) << result->describe();
  // "inside" shows that the small write and its reading worked, so the failure above came from dd.
  EXPECT_EQ(result->out, "64\n64\ninside\n");
  // The mount exists only for the child, so the same directory seen from here stays empty.
  EXPECT_FALSE(Exists(dir / "probe"));
  EXPECT_FALSE(Exists(dir / "big"));
}

} // namespace
} // namespace orvex::testing
