// The daemon's records under systemd: when its standard output is the journal
// ($JOURNAL_STREAM names it), each line starts with the record's syslog priority; anywhere
// else the bytes are as they always were. The real executable, started through a shell that
// sets the variable from its own standard output: a pipe this test holds.
#include "support/executable.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConfigName = "dunmark-orvex-connect.json";

// The shell runs `setup`, then becomes `orvex-connect daemon`; $out is its standard output.
std::vector<std::string> daemonAfter(std::string_view setup) {
  return {"/bin/sh", "-c", "out=/proc/$$/fd/1; " + std::string(setup) + "; exec \"$0\" daemon",
          std::string(ExecutablePath)};
}

constexpr const char *kStdoutIsTheJournal =
    "JOURNAL_STREAM=$(stat -L -c %d:%i \"$out\"); export JOURNAL_STREAM";

// The prefix journald expects before a record of the level the line names.
std::string priorityFor(std::string_view line) {
  const struct {
    const char *level, *prefix;
  } priorities[] = {{" level=ERROR ", "<3>"}, {" level=WARN ", "<4>"}, {" level=INFO ", "<6>"}};
  for (const auto &p : priorities) {
    if (line.find(p.level) != std::string_view::npos) {
      return p.prefix;
    }
  }
  return "(no level)";
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class JournalOutput : public ::testing::Test {
protected:
  void SetUp() override { ORVEX_SKIP_WITHOUT_NAMESPACES(); }

  TempDir dirs;
};

TEST_F(JournalOutput, OnlyTheJournalGetsPriorities) {
  const struct {
    const char *name;
    std::string setup;
    bool journal;
  } cases[] = {
      {"standard output is the journal", kStdoutIsTheJournal, true},
      {"no journal", "unset JOURNAL_STREAM", false},
      {"another inode",
       "JOURNAL_STREAM=$(stat -L -c %d \"$out\"):$(($(stat -L -c %i \"$out\") + 1)); "
       "export JOURNAL_STREAM",
       false},
      {"only standard error is the journal",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2); export JOURNAL_STREAM", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    sandbox.seedEtc(kConfigName, R"({"api_key": "k", "api_url": ""})", 0600);
    RunOptions options;
    options.isolated = &sandbox;
    const auto process = StartProcess(daemonAfter(c.setup), options);
    const auto result = process->waitExit(30s);
    ASSERT_TRUE(result.has_value()) << process->stdoutText();
    EXPECT_EQ(result->exitCode, 1) << result->describe();
    EXPECT_EQ(result->err, "");

    const std::vector<std::string> lines = linesOf(result->out);
    ASSERT_EQ(lines.size(), 2u) << result->out;
    EXPECT_NE(lines[0].find(" level=INFO msg=\"Starting orvex-connect daemon\""),
              std::string::npos);
    EXPECT_NE(lines[1].find(" level=ERROR msg=\"Failed to load config. Please run "
                            "'orvex-connect config'.\" error=\"api_url is invalid: scheme must "
                            "be http or https\""),
              std::string::npos);
    for (const std::string &line : lines) {
      EXPECT_TRUE(line.starts_with((c.journal ? priorityFor(line) : "") + "time=")) << line;
    }
  }
}

TEST_F(JournalOutput, EveryLevelOfARunningDaemonHasItsPriority) {
  std::filesystem::create_directory(dirs / "json");
  Sandbox sandbox;
  // Nothing listens on port 1: every upload attempt fails at once and is tried again.
  sandbox.seedEtc(kConfigName,
                  R"({"api_key": "k", "api_url": "http://127.0.0.1:1", "json_dir": ")" +
                      dirs / "json" + R"("})",
                  0600);
  RunOptions options;
  options.isolated = &sandbox;
  const auto daemon = StartProcess(daemonAfter(kStdoutIsTheJournal), options);
  ASSERT_TRUE(daemon->waitForLine(
      [](std::string_view line) { return line.find("File watcher started") != line.npos; }, 15s))
      << daemon->stdoutText();

  WriteFile(dirs / "json/a.json", R"({"caseNumber": "1"})");
  ASSERT_TRUE(daemon->waitForLine(
      [](std::string_view line) {
        return line.starts_with("<4>") && line.find(" level=WARN ") != line.npos;
      },
      20s))
      << daemon->stdoutText();
  daemon->sendSignal(SIGTERM);
  const auto result = daemon->waitExit(20s);
  ASSERT_TRUE(result.has_value()) << daemon->stdoutText();
  EXPECT_EQ(result->exitCode, 0) << result->describe();

  const std::vector<std::string> lines = linesOf(result->out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("<6>time=")) << lines.back();
  EXPECT_NE(lines.back().find("msg=\"All uploads finished. Exiting.\""), std::string::npos);
  for (const std::string &line : lines) {
    EXPECT_TRUE(line.starts_with(priorityFor(line) + "time=")) << line;
  }
}

} // namespace
} // namespace orvex::testing
