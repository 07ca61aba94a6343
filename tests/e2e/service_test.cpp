// The service commands and update through the real executable, in a private mount namespace
// with stand-in systemctl, journalctl and curl alone on PATH.
#include "internal/globals.hpp"
#include "internal/update.hpp"
#include "support/executable.hpp"
#include "support/fake_programs.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvex {
namespace {

using orvex::testing::FakePrograms;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::RunOptions;
using orvex::testing::RunResult;
using orvex::testing::Sandbox;
using Calls = std::vector<std::vector<std::string>>;

constexpr std::string_view kUnitFile = "systemd/system/orvex-connect.service";
constexpr std::string_view kUninstalled =
    "Running uninstall...\n"
    "Service removed from systemd. To delete the binary, run 'sudo rm "
    "/usr/local/bin/orvex-connect'.\n";

class ServiceCommands : public ::testing::Test {
protected:
  void SetUp() override { ORVEX_SKIP_WITHOUT_NAMESPACES(); }

  RunResult run(const std::vector<std::string> &args) const {
    RunOptions options;
    options.env["PATH"] = fakes.dir();
    options.isolated = &sandbox;
    return orvex::testing::Run(args, options);
  }

  Sandbox sandbox;
  FakePrograms fakes;
};

TEST_F(ServiceCommands, ControlCommandsShowToolOutputAndMapItsStatus) {
  struct Case {
    std::string command;
    std::string program;
    std::vector<std::string> arguments;
    bool failureCounts; // a failing tool makes the command exit with 1
  };
  const Case cases[] = {
      {"start", "systemctl", {"start", "orvex-connect.service"}, true},
      {"stop", "systemctl", {"stop", "orvex-connect.service"}, true},
      {"restart", "systemctl", {"restart", "orvex-connect.service"}, true},
      {"status", "systemctl", {"status", "orvex-connect.service"}, false},
      {"logs", "journalctl", {"-u", "orvex-connect.service", "-f", "-n", "50"}, true},
  };
  for (const Case &c : cases) {
    for (const int toolStatus : {0, 3}) {
      SCOPED_TRACE(c.command + " with " + c.program + " exiting " + std::to_string(toolStatus));
      FakePrograms tools;
      tools.add(c.program,
                {.out = "tool report\n", .err = "tool warning\n", .exitCode = toolStatus});
      RunOptions options;
      options.env["PATH"] = tools.dir();
      options.isolated = &sandbox;

      // Extra words after the command are ignored.
      const RunResult result = orvex::testing::Run({c.command, "extra", "words"}, options);

      const int expected = toolStatus != 0 && c.failureCounts ? 1 : 0;
      EXPECT_EQ(result.exitCode, expected) << result.describe();
      EXPECT_EQ(result.out, "tool report\n");
      EXPECT_EQ(result.err, "tool warning\n");
      EXPECT_EQ(tools.calls(c.program), Calls{c.arguments});
    }
  }
}

TEST_F(ServiceCommands, ControlCommandsFailSilentlyWhenToolIsMissingOrKilled) {
  FakePrograms killed;
  killed.addScript("systemctl", "kill -KILL $$");
  killed.addScript("journalctl", "kill -KILL $$");
  FakePrograms empty;
  for (const FakePrograms *tools : {&empty, &killed}) {
    for (const std::string command : {"start", "stop", "restart", "status", "logs"}) {
      SCOPED_TRACE(command + (tools == &empty ? " without the tool" : " with the tool killed"));
      RunOptions options;
      options.env["PATH"] = tools->dir();
      options.isolated = &sandbox;

      const RunResult result = orvex::testing::Run({command}, options);

      EXPECT_EQ(result.exitCode, command == "status" ? 0 : 1) << result.describe();
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_F(ServiceCommands, InstallWritesUnitAndStartsServiceWithOutputDiscarded) {
  fakes.add("systemctl", {.out = "noise\n", .err = "more noise\n", .exitCode = 0});
  const bool hostHadUnit = testing::Exists("/etc/" + std::string(kUnitFile));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("install number " + std::to_string(round));
    const RunResult result = run({"install"});

    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.out, "Setting up systemd service...\n"
                          "Service installed and started successfully.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFile(sandbox.etcFile(kUnitFile)),
              "[Unit]\nDescription=orvex-connect File Listener\nAfter=network.target\n\n"
              "[Service]\nExecStart=/usr/local/bin/orvex-connect daemon\nRestart=always\n"
              "User=root\n\n[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(ModeOf(sandbox.etcFile(kUnitFile)), 0644u);
  }
  const Calls once = {
      {"daemon-reload"}, {"enable", "orvex-connect.service"}, {"start", "orvex-connect.service"}};
  Calls twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(fakes.calls("systemctl"), twice);
  // The host's own /etc never sees the unit.
  EXPECT_EQ(testing::Exists("/etc/" + std::string(kUnitFile)), hostHadUnit);
}

TEST_F(ServiceCommands, InstallReportsFirstFailingStepAndExitsZero) {
  fakes.addScript("systemctl", "echo noise; if [ \"$1\" = enable ]; then exit 1; fi");

  const RunResult failing = run({"install"});

  EXPECT_EQ(failing.exitCode, 0) << failing.describe();
  EXPECT_EQ(failing.out, "Setting up systemd service...\n"
                         "Failed to enable service: exit status 1\n");
  EXPECT_EQ(fakes.calls("systemctl"),
            (Calls{{"daemon-reload"}, {"enable", "orvex-connect.service"}}));
  EXPECT_TRUE(sandbox.etcExists(kUnitFile));
}

TEST_F(ServiceCommands, InstallWithoutSystemctlFailsAtReload) {
  const RunResult result = run({"install"}); // PATH holds no systemctl

  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(result.out, "Setting up systemd service...\n"
                        "Failed to reload systemd: exec: \"systemctl\": executable file not "
                        "found in $PATH\n");
  EXPECT_TRUE(sandbox.etcExists(kUnitFile));
}

TEST_F(ServiceCommands, UninstallRemovesUnitWhateverSystemctlSays) {
  fakes.add("systemctl", {.out = "noise\n", .err = "Unit not loaded.\n", .exitCode = 5});
  sandbox.seedEtc(kUnitFile, "[Unit]\n");
  sandbox.seedBin("orvex-connect", "installed build");

  const RunResult installed = run({"uninstall"});

  EXPECT_EQ(installed.exitCode, 0) << installed.describe();
  EXPECT_EQ(installed.out, kUninstalled);
  EXPECT_EQ(installed.err, "");
  EXPECT_FALSE(sandbox.etcExists(kUnitFile));
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
  EXPECT_EQ(fakes.calls("systemctl"), (Calls{{"stop", "orvex-connect.service"},
                                             {"disable", "orvex-connect.service"},
                                             {"daemon-reload"}}));

  // Nothing left to remove: the same two lines.
  const RunResult again = run({"uninstall"});
  EXPECT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_EQ(again.out, kUninstalled);
}

TEST_F(ServiceCommands, UpdateWithoutBuiltInKeyRefusesAndKeepsExecutable) {
  if (!UpdatePublicKey.empty()) {
    GTEST_SKIP() << "this build has an update key; the signed path is covered by update_test";
  }
  fakes.add("curl", {});
  fakes.add("systemctl", {});
  sandbox.seedBin("orvex-connect", "installed build");
  struct Case {
    std::vector<std::string> args;
    std::string version;
  };
  const Case cases[] = {
      {{"update"}, "latest"},
      {{"update", "--version", "v1.2.3"}, "v1.2.3"},
      {{"update", "--version", ""}, "latest"},
      {{"update", "--version="}, "latest"},
      {{"update", "extra", "--version=v1.2.3"}, "v1.2.3"},
      {{"update", "--version", "v0", "--version=v1.2.3"}, "v1.2.3"}, // the last one wins
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult result = run(c.args);

    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.out, "Downloading version " + c.version + " for architecture " +
                              std::string(Architecture) +
                              "...\n"
                              "Download failed: no update verification key is built into this "
                              "program\n");
    EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
    EXPECT_EQ(sandbox.binEntries(), std::vector<std::string>{"orvex-connect"});
  }
  EXPECT_TRUE(fakes.calls("curl").empty());
  EXPECT_TRUE(fakes.calls("systemctl").empty());
}

} // namespace
} // namespace orvex
