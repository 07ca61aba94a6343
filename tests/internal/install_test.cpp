/*
 * Checks how installing and uninstalling the systemd service treats its files, what it prints and
 * which systemctl commands it runs, in what order. A fixture points a ServiceSetup at a temporary
 * directory and at a scripted systemctl that records its calls; a test then runs RunInstall or
 * RunUninstall and compares output, files and calls. A second fixture builds on the first with a
 * systemctl that keeps state, so that repeated installs can be compared. Install writes both
 * service files before it runs systemctl, then reloads, enables, and starts or restarts as the
 * reported state requires.
 */
#include "internal/install.hpp"
#include "internal/service_state.hpp"
#include "platform/process.hpp"
#include "support/fake_programs.hpp"
#include "support/pinned_drop_in.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::FakePrograms;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using Calls = std::vector<std::vector<std::string>>;

// How install asks systemd about the service before it changes anything.
const std::vector<std::string> kShow = {"show",
                                        "--property=LoadState,NeedDaemonReload,UnitFileState,"
                                        "ActiveState,ExecMainStartTimestampMonotonic",
                                        "orvex-connect.service"};

// Written out in full instead of being taken from the code under test, so an unintended change to
// the unit file fails a comparison.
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

// The leading dash is systemd's mark for a path that may be missing: without it, the service would
// fail to start when the directory does not exist.
const std::string kDropInText = testing::PinnedDropIn("-/srv/orvex/textfile");

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // A directory iterator promises no order, so the names are sorted to make comparisons with a
  // fixed list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// A unit file and drop-in path in a temporary directory and a stand-in systemctl that fails on the
// command word given to failOn (exit status 4), printing on both streams every time.
struct ServiceFixture {
  // The script prints on both streams so that tests comparing the exact output also show that none
  // of systemctl's own text gets into it. Called without an argument, the fixture gives a
  // systemctl that succeeds for each command used here.
  explicit ServiceFixture(std::string_view failOn = "") {
    fakes.addScript("systemctl", "echo 'systemctl says hello'\n"
                                 "echo 'systemctl complains' >&2\n"
                                 "if [ \"$1\" = " +
                                     orvex::testing::ShellQuote(failOn) +
                                     " ]; then exit 4; fi\nexit 0");
    setup.unitFilePath = dir / "orvex-connect.service";
    setup.dropInPath = dropInDir() + "/orvex-connect.conf";
    setup.systemctl = fakes.path("systemctl");
    // The fixture does not create the "state" directory; a test that needs the record to exist
    // beforehand makes the directory itself.
    setup.appliedPath = dir / "state/installed";
    setup.configPath = dir / "config.json"; // none: no quarantine directory
    setup.textfileDir = "/srv/orvex/textfile";
  }

  std::string dropInDir() const { return dir / "orvex-connect.service.d"; }

  TempDir dir;
  FakePrograms fakes;
  ServiceSetup setup;
  std::ostringstream out;
};

TEST(UnitFile, HasTheExactText) {
  EXPECT_EQ(UnitFileText(), kUnitText);
  // Passing a path replaces the default executable in ExecStart.
  EXPECT_NE(UnitFileText("/opt/x").find("ExecStart=/opt/x daemon\n"), std::string::npos);
  EXPECT_EQ(DropInText("", "/srv/orvex/textfile"), kDropInText);
}

// Covers both halves of the job: turning one path into a word that systemd parses back to the same
// path, and joining the usable words into one ReadWritePaths line.
TEST(DropIn, WritablePathsAreTheQuarantineAndTextfileDirectoriesAsSystemdReadsThem) {
  struct Case {
    std::string_view path;
    std::string_view word;
  };
  // A space, quote or backslash makes the word quoted, with the dash inside the quotes. A percent
  // sign is doubled because systemd would otherwise expand it as a specifier. Paths that are
  // relative, empty or hold a line feed or tab give an empty word.
  for (const Case &c : std::initializer_list<Case>{
           {"/srv/q", "-/srv/q"},
           {"/srv/my q", "\"-/srv/my q\""},
           {"/srv/100%d", "-/srv/100%%d"},
           {"/srv/a\"b\\c", "\"-/srv/a\\\"b\\\\c\""},
           {"/srv/it's", "\"-/srv/it's\""},
           {"/srv/a\nb", ""}, // a unit file cannot hold it: the service cannot write there
           {"/srv/a\tb", ""},
           {"relative", ""},
           {"", ""},
       }) {
    EXPECT_EQ(UnitPathWord(c.path), c.word) << c.path;
  }
  // Cuts the ReadWritePaths line out of the text. The search includes the line feed before it, so
  // it matches only at the start of a line; at + 1 skips that line feed, and the length stops
  // short of the one that ends the line. No match gives an empty string.
  const auto writable = [](const std::string &text) {
    const auto at = text.find("\nReadWritePaths=");
    return at == std::string::npos ? std::string()
                                   : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(writable(DropInText("/srv/my q", "/var/t")), "ReadWritePaths=\"-/srv/my q\" -/var/t");
  // A path that cannot be written is left out by itself, and the other one keeps its place on the
  // line.
  EXPECT_EQ(writable(DropInText("/srv/a\nb", "/var/t")), "ReadWritePaths=-/var/t");
  // With no usable path, the setting must be absent altogether, not present with an empty value.
  EXPECT_EQ(writable(DropInText("", "")), "");
}

TEST(Install, MakesTheConfiguredQuarantineDirectoryWritableForTheService) {
  ServiceFixture fixture;
  // The quarantine directory comes from the daemon's own configuration file, while the textfile
  // directory comes from the setup. The drop-in must list them in that order.
  WriteFile(fixture.setup.configPath,
            R"({"api_key": "k", "api_url": "http://127.0.0.1:1", "json_dir": "/srv/json",)"
            R"( "quarantine_dir": "/srv/quarantine"})",
            0600);

  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));

  EXPECT_NE(ReadFile(fixture.setup.dropInPath)
                .find("\nReadWritePaths=-/srv/quarantine -/srv/orvex/textfile\n"),
            std::string::npos);
}

TEST(Install, WritesUnitAndEnablesAndStartsService) {
  ServiceFixture fixture;
  // Under this mask a newly created file would lose its group and other permissions, giving 0600
  // instead of the 0644 expected below.
  const mode_t savedMask = ::umask(077); // the unit must be readable whatever the umask
  // The check does not leave the test when it fails, so the mask on the next line is restored in
  // either case.
  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));
  ::umask(savedMask);

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Service installed and started successfully.\n");
  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
  EXPECT_EQ(ModeOf(fixture.setup.unitFilePath), 0644u);
  EXPECT_EQ(ReadFile(fixture.setup.dropInPath), kDropInText);
  EXPECT_EQ(ModeOf(fixture.setup.dropInPath), 0644u);
  EXPECT_EQ(ModeOf(fixture.dropInDir()), 0755u);
  // The single name also shows that no temporary file was left next to the drop-in.
  EXPECT_EQ(entries(fixture.dropInDir()), std::vector<std::string>{"orvex-connect.conf"});
  // Asked again after the start: which process now runs.
  EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{kShow,
                                                     {"daemon-reload"},
                                                     {"enable", "orvex-connect.service"},
                                                     {"start", "orvex-connect.service"},
                                                     kShow}));
}

TEST(Install, ServiceFilesAreInPlaceWhenSystemdReloads) {
  ServiceFixture fixture;
  // The replaced systemctl copies both files here at the moment of the reload. Looking at them
  // after the install could not tell whether they were written before or after it.
  const std::string seen = fixture.dir / "seen-at-reload";
  fixture.fakes.addScript("systemctl", "if [ \"$1\" = daemon-reload ]; then /bin/cat " +
                                           orvex::testing::ShellQuote(fixture.setup.unitFilePath) +
                                           " " +
                                           orvex::testing::ShellQuote(fixture.setup.dropInPath) +
                                           " > " + orvex::testing::ShellQuote(seen) + "; fi");

  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));

  // The script prints the unit file first and the drop-in second, so their texts are expected
  // joined in that order.
  EXPECT_EQ(ReadFile(seen), std::string(kUnitText) + std::string(kDropInText));
}

TEST(Install, ReplacesContentOfExistingServiceFiles) {
  ServiceFixture fixture;
  // The old text is far longer than the new unit file, so writing over it without truncating would
  // leave a tail that the comparison finds.
  WriteFile(fixture.setup.unitFilePath, std::string(2000, 'x') + "\nstale unit\n", 0644);
  std::filesystem::create_directory(fixture.dropInDir());
  // The old drop-in has mode 0600, so the 0644 checked below must come from the install and not
  // from the file it replaces.
  WriteFile(fixture.setup.dropInPath, std::string(2000, 'y') + "\nstale drop-in\n", 0600);
  WriteFile(fixture.dropInDir() + "/operator.conf", "[Service]\nNice=5\n");

  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));
  EXPECT_TRUE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
  EXPECT_EQ(ReadFile(fixture.setup.dropInPath), kDropInText);
  EXPECT_EQ(ModeOf(fixture.setup.dropInPath), 0644u);
  // No temporary file is left, and another drop-in stays as it was.
  EXPECT_EQ(entries(fixture.dropInDir()),
            (std::vector<std::string>{"operator.conf", "orvex-connect.conf"}));
  EXPECT_EQ(ReadFile(fixture.dropInDir() + "/operator.conf"), "[Service]\nNice=5\n");
  // A systemctl that answers nothing useful to `show`: each install reloads and starts.
  EXPECT_EQ(fixture.fakes.calls("systemctl").size(), 10u);
}

// A service as systemd keeps it (the stand-in systemctl with state), with the executable and
// the configuration that the daemon reads when it starts.
struct ManagedService : ServiceFixture {
  // The executable and configuration are written before any install, so at the first start they
  // are older than the service. A later write to either one is then a change that the running
  // process has not seen.
  ManagedService() {
    fakes.addSystemctl();
    setup.executablePath = dir / "orvex-connect";
    setup.configPath = dir / "config.json";
    WriteFile(setup.executablePath, "build 1", 0755);
    WriteFile(setup.configPath, "{\"api_key\": \"old\"}", 0600);
  }

  // Installs; returns what it printed and the systemctl calls it made.
  std::pair<std::string, Calls> install() {
    // The recorded calls add up over the fixture's life, so the number before this install marks
    // where its own calls begin.
    const std::size_t before = fakes.calls("systemctl").size();
    // Empties the stream, since the text of an earlier install would otherwise come before this
    // one's.
    out.str("");
    EXPECT_TRUE(RunInstall(setup, out));
    const Calls all = fakes.calls("systemctl");
    return {out.str(), Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end())};
  }
};

// The three outcomes an install can announce in these tests. Their texts differ only in the second
// line, which is how the tests tell a start, a restart and no change apart.
const std::string kInstalled = "Setting up systemd service...\n"
                               "Service installed and started successfully.\n";
const std::string kRestarted = "Setting up systemd service...\n"
                               "Service installed and restarted successfully.\n";
const std::string kNothingChanged = "Setting up systemd service...\n"
                                    "Service already installed and running: nothing changed.\n";

// The identity of a file's content: inode, modification and status times.
std::tuple<ino_t, std::int64_t, std::int64_t> identity(const std::string &path) {
  // The inode reveals a file replaced by a rename, and the two times reveal a write in place. The
  // status time matters because a program can set the modification time back but not that one.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

TEST(Install, SecondInstallTouchesNothingAndSaysSo) {
  ManagedService service;
  const auto [first, firstCalls] = service.install();
  EXPECT_EQ(first, kInstalled);
  EXPECT_EQ(firstCalls, (Calls{kShow,
                               {"daemon-reload"},
                               {"enable", "orvex-connect.service"},
                               {"start", "orvex-connect.service"},
                               kShow}));
  const auto unit = identity(service.setup.unitFilePath);
  const auto dropIn = identity(service.setup.dropInPath);

  const auto [second, secondCalls] = service.install();

  EXPECT_EQ(second, kNothingChanged);
  // Neither a reload nor a second show is expected when the files are unchanged. The enable and
  // start commands still run, as both leave an enabled, running service as it is.
  EXPECT_EQ(
      secondCalls,
      (Calls{kShow, {"enable", "orvex-connect.service"}, {"start", "orvex-connect.service"}}));
  // Rewriting the same text would pass a comparison of contents, so the identity is compared: the
  // files must not have been written at all.
  EXPECT_EQ(identity(service.setup.unitFilePath), unit);
  EXPECT_EQ(identity(service.setup.dropInPath), dropIn);
}

TEST(Install, ServiceIsStartedOrRestartedAsItsStateAsks) {
  // Each case starts from a finished install, applies one change and names the message and the
  // command expected from the next install. A running service whose inputs changed is restarted;
  // one that is not running is started.
  const struct {
    const char *name;
    std::function<void(ManagedService &)> after; // what happens after the first install
    std::string out;
    std::string verb; // the last systemctl call
  } cases[] = {
      {"unit edited", [](ManagedService &s) { WriteFile(s.setup.unitFilePath, "[Unit]\n"); },
       kRestarted, "restart"},
      {"drop-in edited",
       [](ManagedService &s) { WriteFile(s.setup.dropInPath, "[Service]\n", 0644); }, kRestarted,
       "restart"},
      {"executable replaced",
       [](ManagedService &s) {
         // The new build is written under another name and renamed into place, so the path then
         // leads to a different inode.
         WriteFile(s.dir / "new-build", "build 2", 0755);
         std::filesystem::rename(s.dir / "new-build", s.setup.executablePath);
       },
       kRestarted, "restart"},
      // A copy that keeps the old times still changes the status time.
      {"executable copied with its times kept",
       [](ManagedService &s) {
         struct stat old {};
         ::stat(s.setup.executablePath.c_str(), &old);
         // This write moves the modification time, and utimensat then sets it back to the saved
         // value. Only the status time still tells that the content is new.
         WriteFile(s.setup.executablePath, "build 2", 0755);
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ::utimensat(AT_FDCWD, s.setup.executablePath.c_str(), times, 0);
       },
       kRestarted, "restart"},
      {"configuration saved",
       [](ManagedService &s) { WriteFile(s.setup.configPath, "{\"api_key\": \"new\"}", 0600); },
       kRestarted, "restart"},
      // The record is of another process: the times since this one started decide.
      {"restarted by hand, then configuration saved",
       [](ManagedService &s) {
         // A restart outside the installer gives the service a new start time, so what the first
         // install recorded no longer describes the running process. The configuration saved
         // afterwards is newer than that start and calls for another restart.
         ASSERT_TRUE(process::Run(s.setup.systemctl, {"restart", "orvex-connect.service"},
                                  process::Output::Discarded));
         WriteFile(s.setup.configPath, "{}", 0600);
       },
       kRestarted, "restart"},
      {"nothing", [](ManagedService &) {}, kNothingChanged, "start"},
      {"service stopped",
       [](ManagedService &s) { s.fakes.setUnitProperty("ActiveState", "inactive"); }, kInstalled,
       "start"},
      {"service failed, configuration saved since",
       [](ManagedService &s) {
         // A failed service has no running process to replace, so start is expected even though
         // the configuration changed as well.
         s.fakes.setUnitProperty("ActiveState", "failed");
         WriteFile(s.setup.configPath, "{}", 0600);
       },
       kInstalled, "start"},
      {"service disabled",
       [](ManagedService &s) { s.fakes.setUnitProperty("UnitFileState", "disabled"); }, kInstalled,
       "start"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ManagedService service;
    ASSERT_EQ(service.install().first, kInstalled);
    c.after(service);

    const auto [out, calls] = service.install();

    EXPECT_EQ(out, c.out);
    // Guards the index below, which reaches back to the second call from the end.
    ASSERT_GE(calls.size(), 2u);
    // After a change the calls end in a show, so the verb is second to last, as in show,
    // daemon-reload, enable, restart, show. Without a change they end in the verb itself: show,
    // enable, start.
    EXPECT_EQ(calls.end()[c.out == kNothingChanged ? -1 : -2],
              (std::vector<std::string>{c.verb, "orvex-connect.service"}));
    // What the service runs now is what the files hold: the next install changes nothing.
    EXPECT_EQ(ReadFile(service.setup.unitFilePath), kUnitText);
    // A third install that finds nothing to do shows that the second one recorded the new state;
    // otherwise each later run would restart the service again.
    EXPECT_EQ(service.install().first, kNothingChanged);
  }
}

TEST(Install, FailedRestartIsReported) {
  ManagedService service;
  ASSERT_EQ(service.install().first, kInstalled);
  // Saving the configuration after the service started is what makes the next install choose a
  // restart, the command that is about to fail.
  WriteFile(service.setup.configPath, "{}", 0600);
  // Replaces the stateful systemctl with one that answers show from a fixed file, fails on restart
  // and succeeds on anything else.
  service.fakes.addScript("systemctl",
                          "if [ \"$1\" = show ]; then /bin/cat " +
                              orvex::testing::ShellQuote(service.fakes.dir() + "/unit/show") +
                              "; fi; [ \"$1\" != restart ] || exit 1");
  // A start one microsecond after the monotonic clock's zero is older than the saved
  // configuration, so the service counts as running with outdated input.
  WriteFile(service.fakes.dir() + "/unit/show",
            "ActiveState=active\nLoadState=loaded\nUnitFileState=enabled\n"
            "ExecMainStartTimestampMonotonic=1\n");

  service.out.str("");
  EXPECT_FALSE(RunInstall(service.setup, service.out));

  EXPECT_EQ(service.out.str(), "Setting up systemd service...\n"
                               "Failed to restart service: exit status 1\n");
}

TEST(ServiceState, ReadsWhatSystemctlShows) {
  // The properties come in another order than they were asked for, so the parser must go by name
  // and not by position.
  const ServiceState running = ParseServiceState(
      "UnitFileState=enabled\nActiveState=active\nLoadState=loaded\nNeedDaemonReload=no\n"
      "ExecMainStartTimestampMonotonic=1000000\n");
  EXPECT_TRUE(running.known && running.loaded && running.enabled && running.running);
  EXPECT_FALSE(running.needsReload);
  ASSERT_TRUE(running.startedNs.has_value());
  // One second after the monotonic clock's zero, told on the real-time clock.
  timespec real{}, mono{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  // The difference between the two clocks is the real time at which the monotonic clock read zero;
  // the extra second is the 1000000 microseconds given above. With clocks at 1000 s and 400 s,
  // that zero lies at 600 s and the start at 601 s.
  const std::int64_t expected =
      (real.tv_sec - mono.tv_sec + 1) * 1'000'000'000LL + (real.tv_nsec - mono.tv_nsec);
  // The parser reads the clocks at a slightly different moment than this test, so a difference of
  // up to 50 ms is accepted.
  EXPECT_LT(std::llabs(*running.startedNs - expected), 50'000'000LL);

  // A service that is starting up or reloading already has to count as running. The properties
  // left out of this input do not prevent that.
  for (const char *active : {"activating", "reloading"}) {
    EXPECT_TRUE(ParseServiceState(std::string("ActiveState=") + active).running) << active;
  }
  // A unit that systemd does not know still gives a known state: the answer was understood. A
  // start time of 0 means the service has no start to report, so it must become an empty value and
  // not the moment of boot.
  const ServiceState gone = ParseServiceState(
      "LoadState=not-found\nActiveState=failed\nUnitFileState=\nNeedDaemonReload=yes\n"
      "ExecMainStartTimestampMonotonic=0\n");
  EXPECT_TRUE(gone.known && gone.needsReload);
  EXPECT_FALSE(gone.loaded || gone.enabled || gone.running || gone.startedNs);
  EXPECT_FALSE(ParseServiceState("noise\n").known);
}

TEST(Install, StopsAtFirstFailingSystemctlStep) {
  struct Case {
    std::string failOn;
    std::string message;
    // Counts the calls up to and including the failing one. The opening show is the first, so a
    // failing daemon-reload makes two, and no command may follow the failure.
    std::size_t calls;
  };
  const Case cases[] = {
      {"daemon-reload", "Failed to reload systemd: exit status 4", 2},
      {"enable", "Failed to enable service: exit status 4", 3},
      {"start", "Failed to start service: exit status 4", 4},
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
  // The opening show cannot run either, but that is not reported: an unanswered question about the
  // state only means that install goes through all its steps. The reload is the first step whose
  // failure counts.
  fixture.setup.systemctl = "orvex-no-such-systemctl";

  EXPECT_FALSE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Failed to reload systemd: exec: \"orvex-no-such-systemctl\": "
                               "executable file not found in $PATH\n");
  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
}

TEST(Install, UnwritableUnitFileStopsBeforeSystemctl) {
  ServiceFixture fixture;
  // The unit file's parent directory does not exist, and install does not create it, unlike the
  // directory of the drop-in.
  fixture.setup.unitFilePath = fixture.dir / "missing-dir/orvex-connect.service";

  EXPECT_FALSE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Failed to write service file (sudo required): open " +
                                   fixture.setup.unitFilePath + ": no such file or directory\n");
  EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
}

TEST(Install, UnwritableDropInStopsBeforeSystemctl) {
  ServiceFixture fixture;
  WriteFile(fixture.dir / "file", "");
  // A regular file stands where a parent directory is needed, so creating the drop-in's directory
  // fails. The unit file is written before the drop-in and is therefore already in place.
  fixture.setup.dropInPath = fixture.dir / "file/orvex-connect.service.d/orvex-connect.conf";

  EXPECT_FALSE(RunInstall(fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Setting up systemd service...\n"
                               "Failed to write service file (sudo required): mkdir " +
                                   fixture.dir / "file/orvex-connect.service.d" +
                                   ": not a directory\n");
  EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
  // Nothing is undone: the unit file stays.
  EXPECT_EQ(ReadFile(fixture.setup.unitFilePath), kUnitText);
}

TEST(Uninstall, RunsEveryStepAndRemovesUnitFileAndDropIn) {
  // The first round lets each command succeed, and each other round makes one of the four fail.
  // Output, removed files and the list of calls must be the same in all rounds, so no failure may
  // cut the uninstall short.
  for (const std::string failOn : {"", "stop", "disable", "daemon-reload", "reset-failed"}) {
    SCOPED_TRACE("systemctl fails on: " + failOn);
    ServiceFixture fixture(failOn);
    WriteFile(fixture.setup.unitFilePath, kUnitText);
    std::filesystem::create_directory(fixture.dropInDir());
    WriteFile(fixture.setup.dropInPath, kDropInText);
    std::filesystem::create_directory(fixture.dir / "state");
    // The record of the applied state has to go as well, since it describes a service that no
    // longer exists.
    WriteFile(fixture.setup.appliedPath, "boot x started 1\n");

    RunUninstall(fixture.setup, fixture.out);

    EXPECT_EQ(fixture.out.str(), "Running uninstall...\n"
                                 "Service removed from systemd. To delete the binary, run 'sudo rm "
                                 "/usr/local/bin/orvex-connect'.\n");
    EXPECT_FALSE(Exists(fixture.setup.unitFilePath));
    // The whole directory is expected to be gone, which is possible here because it held nothing
    // but the installer's own drop-in.
    EXPECT_FALSE(Exists(fixture.dropInDir()));
    EXPECT_FALSE(Exists(fixture.setup.appliedPath));
    EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{{"stop", "orvex-connect.service"},
                                                       {"disable", "orvex-connect.service"},
                                                       {"daemon-reload"},
                                                       {"reset-failed", "orvex-connect.service"}}));
  }
}

TEST(Uninstall, KeepsTheDropInDirectoryWhileItHoldsAnotherFile) {
  ServiceFixture fixture;
  WriteFile(fixture.setup.unitFilePath, kUnitText);
  std::filesystem::create_directory(fixture.dropInDir());
  WriteFile(fixture.setup.dropInPath, kDropInText);
  WriteFile(fixture.dropInDir() + "/operator.conf", "[Service]\nNice=5\n");

  RunUninstall(fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(), "Running uninstall...\n"
                               "Service removed from systemd. To delete the binary, run 'sudo rm "
                               "/usr/local/bin/orvex-connect'.\n");
  EXPECT_FALSE(Exists(fixture.setup.unitFilePath));
  // The installer's file is removed, but the directory must stay, or the operator's settings would
  // be lost with it.
  EXPECT_EQ(entries(fixture.dropInDir()), std::vector<std::string>{"operator.conf"});
}

TEST(Uninstall, MissingUnitFileAndMissingSystemctlAreNoErrors) {
  // No service file is created here, so there is nothing to remove and no program to run. The
  // output must still be the plain closing message, without a warning.
  ServiceFixture fixture;
  fixture.setup.systemctl = "orvex-no-such-systemctl";

  RunUninstall(fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(), "Running uninstall...\n"
                               "Service removed from systemd. To delete the binary, run 'sudo "
                               "rm /usr/local/bin/orvex-connect'.\n");
}

TEST(Uninstall, WarnsWhenAServiceFileCannotBeRemovedAndGoesOn) {
  // Each round blocks the removal of one of the two files, so both paths through the warning are
  // covered.
  for (const bool unit : {true, false}) {
    SCOPED_TRACE(unit ? "unit file" : "drop-in");
    ServiceFixture fixture;
    WriteFile(fixture.setup.unitFilePath, kUnitText);
    std::filesystem::create_directory(fixture.dropInDir());
    WriteFile(fixture.setup.dropInPath, kDropInText);
    // A non-empty directory in the file's place cannot be unlinked.
    const std::string stuck = unit ? fixture.setup.unitFilePath : fixture.setup.dropInPath;
    std::filesystem::remove(stuck);
    std::filesystem::create_directories(stuck + "/keep");

    RunUninstall(fixture.setup, fixture.out);

    EXPECT_EQ(fixture.out.str(),
              "Running uninstall...\n"
              "Warning: failed to remove service file: remove " +
                  stuck +
                  ": is a directory\n"
                  "Service removed from systemd. To delete the binary, run 'sudo rm "
                  "/usr/local/bin/orvex-connect'.\n");
    // The usual four commands, stop, disable, daemon-reload and reset-failed, still run after a
    // file could not be removed.
    EXPECT_EQ(fixture.fakes.calls("systemctl").size(), 4u);
    // The other file is removed all the same.
    EXPECT_FALSE(Exists(unit ? fixture.setup.dropInPath : fixture.setup.unitFilePath));
  }
}

} // namespace
} // namespace orvex
