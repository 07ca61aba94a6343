// The command line of the real executable: help, version, usage errors and their statuses.
#include "internal/globals.hpp"
#include "support/executable.hpp"
#include "support/fake_programs.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

using orvex::testing::FakePrograms;
using orvex::testing::RunOptions;
using orvex::testing::RunResult;

// Stand-ins that only record, alone on PATH: no command here may reach a real tool.
class CommandLine : public ::testing::Test {
protected:
  CommandLine() {
    for (const char *name : {"curl", "systemctl", "journalctl"}) {
      fakes.add(name, {});
    }
  }

  RunResult run(const std::vector<std::string> &args) const {
    RunOptions options;
    options.env["PATH"] = fakes.dir();
    return orvex::testing::Run(args, options);
  }

  bool noToolRan() const {
    return fakes.calls("curl").empty() && fakes.calls("systemctl").empty() &&
           fakes.calls("journalctl").empty();
  }

  FakePrograms fakes;
};

TEST_F(CommandLine, NoArgumentsShowsRootHelp) {
  const RunResult result = run({});

  ASSERT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_NE(result.out.find("A lightweight Raspberry Pi tool that automatically uploads PDF and "
                            "JSON files to the Dunmark API."),
            std::string::npos);
  const std::pair<const char *, const char *> commands[] = {
      {"config", "Create or update the local configuration"},
      {"daemon", "Run the file watcher in foreground mode"},
      {"install", "Install and start the systemd service"},
      {"logs", "Show recent service logs and follow output"},
      {"restart", "Restart the orvex-connect service"},
      {"start", "Start the orvex-connect service"},
      {"status", "Show the status of the orvex-connect service"},
      {"stop", "Stop the orvex-connect service"},
      {"uninstall", "Remove the service from systemd"},
      {"update", "Download the latest binary and restart the service"},
      {"validate", "Validate configuration and directory accessibility"},
      {"version", "Show the installed version"},
  };
  std::size_t previous = 0;
  for (const auto &[name, shortText] : commands) {
    SCOPED_TRACE(name);
    // Each command on one line with its short text, in table order.
    const std::size_t at = result.out.find("\n  " + std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::size_t lineEnd = result.out.find('\n', at + 1);
    EXPECT_NE(result.out.substr(at, lineEnd - at).find(shortText), std::string::npos);
    EXPECT_GT(at, previous);
    previous = at;
  }
  for (const char *alias : {"dunmark-orvex-connect", "doxc", "dmoxc", "orvxc"}) {
    EXPECT_NE(result.out.find(alias), std::string::npos) << alias;
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, HelpFormsExitZero) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"help"}, {"-h"}, {"--help"}, {"start", "--help"}, {"help", "install"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, VersionPrintsTwoLinesAndIgnoresExtraWords) {
  const RunResult result = run({"version", "extra", "words"});

  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(result.out, "orvex-connect Version: " + std::string(Version) +
                            "\nArchitecture: linux/" + std::string(Architecture) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CommandLine, UsageErrorsExitOneWithMessageOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string mentioned; // the error names the offending word
  };
  const Case cases[] = {
      {{"frobnicate"}, "frobnicate"},          {{"--version"}, "--version"},
      {{"update", "--version"}, "--version"},  {{"start", "--now"}, "--now"},
      {{"update", "--bogus", "x"}, "--bogus"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_NE(result.err.find(c.mentioned), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Downloading"), std::string::npos);
  }
  // Neither the download nor any service action started.
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, UpdateHelpShowsOptionAndExamples) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"help", "update"}, {"update", "--help"}}) {
    SCOPED_TRACE(args.front());
    const RunResult result = run(args);

    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_NE(result.out.find("Download the latest binary and restart the service"),
              std::string::npos);
    const std::size_t option = result.out.find("--version");
    ASSERT_NE(option, std::string::npos) << result.out;
    const std::string optionLine =
        result.out.substr(option, result.out.find('\n', option) - option);
    EXPECT_NE(optionLine.find("Version to download (e.g. v1.2.3), defaults to latest"),
              std::string::npos);
    EXPECT_NE(result.out.find("Examples:\n"
                              "  orvex-connect update\n"
                              "  orvex-connect update --version v1.2.3"),
              std::string::npos)
        << result.out;
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, CompletionPrintsAShellScript) {
  const RunResult result = run({"completion", "bash"});

  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_NE(result.out.find("complete "), std::string::npos) << result.out;
  for (const char *word : {"install", "update", "uninstall", "logs"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
}

} // namespace
} // namespace orvex
