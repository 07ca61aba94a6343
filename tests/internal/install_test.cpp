#include "internal/install.hpp"
#include "support/fake_programs.hpp"
#include "support/testing.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::FakePrograms;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using Calls = std::vector<std::vector<std::string>>;

constexpr std::string_view kUnitText = "[Unit]\n"
                                       "Description=orvex-connect File Listener\n"
                                       "After=network.target\n"
                                       "\n"
                                       "[Service]\n"
                                       "ExecStart=/usr/local/bin/orvex-connect daemon\n"
                                       "Restart=always\n"
                                       "User=root\n"
                                       "\n"
                                       "[Install]\n"
                                       "WantedBy=multi-user.target\n";

// A unit file path in a temporary directory and a stand-in systemctl that fails on the
// command word given to failOn (exit status 4), printing on both streams every time.
struct ServiceFixture {
  explicit ServiceFixture(std::string_view failOn = "") {
    fakes.addScript("systemctl", "echo 'systemctl says hello'\n"
                                 "echo 'systemctl complains' >&2\n"
                                 "if [ \"$1\" = " +
                                     orvex::testing::ShellQuote(failOn) +
                                     " ]; then exit 4; fi\nexit 0");
    setup.unitFilePath = dir / "orvex-connect.service";
    setup.systemctl = fakes.path("systemctl");
  }

  TempDir dir;
  FakePrograms fakes;
  ServiceSetup setup;
  std::ostringstream out;
};

TEST(UnitFile, HasTheExactText) {
  EXPECT_EQ(UnitFileText(), kUnitText);
  EXPECT_NE(UnitFileText("/opt/x").find("ExecStart=/opt/x daemon\n"), std::string::npos);
}

TEST(Install, WritesUnitAndEnablesAndStartsService) {
  ServiceFixture fixture;
  const mode_t savedMask = ::umask(077); // the unit must be readable whatever the umask
  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));
  ::umask(savedMask);

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Service installed and started successfully.\n");
  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
  EXPECT_EQ(ModeOf(fixture.setup.unitFilePath), 0644u);
  EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{{"daemon-reload"},
                                                     {"enable", "orvex-connect.service"},
                                                     {"start", "orvex-connect.service"}}));
}

TEST(Install, ReplacesContentOfExistingUnitFile) {
  ServiceFixture fixture;
  WriteFile(fixture.setup.unitFilePath, std::string(2000, 'x') + "\nstale unit\n", 0644);

  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));
  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
  EXPECT_EQ(fixture.fakes.calls("systemctl").size(), 6u);
}

TEST(Install, StopsAtFirstFailingSystemctlStep) {
  struct Case {
    std::string failOn;
    std::string message;
    std::size_t calls;
  };
  const Case cases[] = {
      {"daemon-reload", "Failed to reload systemd: exit status 4", 1},
      {"enable", "Failed to enable service: exit status 4", 2},
      {"start", "Failed to start service: exit status 4", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failOn);
    ServiceFixture fixture(c.failOn);
    EXPECT_FALSE(RunInstall(fixture.setup, fixture.out));
    EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n" + c.message + "\n");
    EXPECT_EQ(fixture.fakes.calls("systemctl").size(), c.calls);
    // Nothing is undone: the unit file stays.
    EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
  }
}

TEST(Install, MissingSystemctlFailsAtReloadAfterWritingUnit) {
  ServiceFixture fixture;
  fixture.setup.systemctl = "orvex-no-such-systemctl";

  EXPECT_FALSE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Failed to reload systemd: exec: \"orvex-no-such-systemctl\": "
                               "executable file not found in $PATH\n");
  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
}

TEST(Install, UnwritableUnitFileStopsBeforeSystemctl) {
  ServiceFixture fixture;
  fixture.setup.unitFilePath = fixture.dir / "missing-dir/orvex-connect.service";

  EXPECT_FALSE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Failed to write service file (sudo required): open " +
                                   fixture.setup.unitFilePath + ": no such file or directory\n");
  EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
}

TEST(Uninstall, RunsEveryStepAndRemovesUnitFile) {
  for (const std::string failOn : {"", "stop", "disable", "daemon-reload"}) {
    SCOPED_TRACE("systemctl fails on: " + failOn);
    ServiceFixture fixture(failOn);
    WriteFile(fixture.setup.unitFilePath, kUnitText);

    RunUninstall(fixture.setup, fixture.out);

    EXPECT_EQ(fixture.out.str(), "Running uninstall...\n"
                                 "Service removed from systemd. To delete the binary, run 'sudo rm "
                                 "/usr/local/bin/orvex-connect'.\n");
    EXPECT_FALSE(Exists(fixture.setup.unitFilePath));
    EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{{"stop", "orvex-connect.service"},
                                                       {"disable", "orvex-connect.service"},
                                                       {"daemon-reload"}}));
  }
}

TEST(Uninstall, MissingUnitFileAndMissingSystemctlAreNoErrors) {
  ServiceFixture fixture;
  fixture.setup.systemctl = "orvex-no-such-systemctl";

  RunUninstall(fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(), "Running uninstall...\n"
                               "Service removed from systemd. To delete the binary, run 'sudo "
                               "rm /usr/local/bin/orvex-connect'.\n");
}

TEST(Uninstall, WarnsWhenUnitFileCannotBeRemovedAndGoesOn) {
  ServiceFixture fixture;
  // A non-empty directory in the unit file's place cannot be unlinked.
  std::filesystem::create_directories(fixture.setup.unitFilePath + "/keep");

  RunUninstall(fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(),
            "Running uninstall...\n"
            "Warning: failed to remove service file: remove " +
                fixture.setup.unitFilePath +
                ": is a directory\n"
                "Service removed from systemd. To delete the binary, run 'sudo rm "
                "/usr/local/bin/orvex-connect'.\n");
  EXPECT_EQ(fixture.fakes.calls("systemctl").size(), 3u);
}

} // namespace
} // namespace orvex
