// The service commands and update through the real executable, in a private mount namespace
// with stand-in systemctl, journalctl and curl alone on PATH.
#include "internal/ledger.hpp"
#include "internal/settings.hpp"
#include "internal/update.hpp"
#include "platform/sha256.hpp"
#include "support/executable.hpp"
#include "support/fake_programs.hpp"
#include "support/http_server.hpp"
#include "support/pinned_drop_in.hpp"
#include "support/signing.hpp"
#include "support/testing.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace orvex {
namespace {

const std::string kNoLedger =
    "Delivery: no ledger yet at /var/lib/orvex-connect/state.db (the daemon has not run)\n";

using orvex::testing::FakePrograms;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::RunOptions;
using orvex::testing::RunResult;
using orvex::testing::Sandbox;
using Calls = std::vector<std::vector<std::string>>;

// The query install makes once the unit file is in place and, if every step succeeds, once more
// after the start. The comparison is exact, so the order of the properties matters too.
const std::vector<std::string> kShow = {"show",
                                        "--property=LoadState,NeedDaemonReload,UnitFileState,"
                                        "ActiveState,ExecMainStartTimestampMonotonic",
                                        "orvex-connect.service"};

// These paths are relative to /etc: the sandbox helpers take them as they are, and the checks on
// the host's own files put "/etc/" in front.
constexpr std::string_view kUnitFile = "systemd/system/orvex-connect.service";
constexpr std::string_view kDropInDir = "systemd/system/orvex-connect.service.d";
constexpr std::string_view kDropIn = "systemd/system/orvex-connect.service.d/orvex-connect.conf";
const std::string kDropInText = testing::PinnedDropIn("-/var/lib/prometheus/node-exporter");
// Uninstall prints this whether or not there was anything to remove, and whatever systemctl
// answered.
constexpr std::string_view kUninstalled =
    "Running uninstall...\n"
    "Service removed from systemd. To delete the binary, run 'sudo rm "
    "/usr/local/bin/orvex-connect'.\n";

// GoogleTest builds a new fixture object for each test, so no test sees the files or recorded
// calls of another.
class ServiceCommands : public ::testing::Test {
protected:
  // A skip leaves only this function, so a derived SetUp has to check IsSkipped() before it goes
  // on.
  void SetUp() override { ORVEX_SKIP_WITHOUT_NAMESPACES(); }

  RunResult run(const std::vector<std::string> &args) const {
    RunOptions options;
    options.env["PATH"] = fakes.dir();
    options.isolated = &sandbox;
    return orvex::testing::Run(args, options);
  }

  // Runs receive a pointer to this sandbox, so it has to outlive the processes started with it.
  Sandbox sandbox;
  FakePrograms fakes;
};

// Five commands with two tool statuses each make ten runs. The tool's output must come through on
// the stream it was written to, and its status must be reduced to 0 or 1.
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
    // 3 differs from 1, so a command that passed the tool's own status on would be caught.
    for (const int toolStatus : {0, 3}) {
      SCOPED_TRACE(c.command + " with " + c.program + " exiting " + std::to_string(toolStatus));
      FakePrograms tools;
      tools.add(c.program,
                {.out = "tool report\n", .err = "tool warning\n", .exitCode = toolStatus});
      RunOptions options;
      options.env["PATH"] = tools.dir();
      options.isolated = &sandbox;

      // Extra words after the command are ignored (status takes them as files: status_test).
      const RunResult result = orvex::testing::Run(
          c.command == "status" ? std::vector<std::string>{c.command}
                                : std::vector<std::string>{c.command, "extra", "words"},
          options);

      // The condition groups as (toolStatus != 0 && failureCounts) ? 1 : 0. With a tool status of
      // 3, stop gives 1 and status gives 0; with 0, both give 0.
      const int expected = toolStatus != 0 && c.failureCounts ? 1 : 0;
      EXPECT_EQ(result.exitCode, expected) << result.describe();
      // For status the ledger line follows the tool's output, even when the tool failed.
      EXPECT_EQ(result.out, "tool report\n" + (c.command == "status" ? kNoLedger : ""));
      EXPECT_EQ(result.err, "tool warning\n");
      // The braces make a list holding one call. As it carries the table's arguments alone, this
      // also proves that "extra" and "words" are not handed on to the tool.
      EXPECT_EQ(tools.calls(c.program), Calls{c.arguments});
    }
  }
}

TEST_F(ServiceCommands, StatusAddsTheDeliveryStateFromTheLedger) {
  fakes.add("systemctl", {.out = "active\n", .err = "", .exitCode = 0});
  {
    // A ledger as the daemon leaves it, in the child's /var/lib/orvex-connect.
    auto opened = Ledger::Open(std::filesystem::path(sandbox.stateFile("state.db")).parent_path());
    // The enclosing block ends the ledger's lifetime before status is run, so the child opens a
    // ledger that this process no longer holds.
    ASSERT_TRUE(opened) << opened.error().message();
    LedgerChanges changes;
    // The first element spells out std::pair because the type of the list is deduced from it; the
    // bare braces after it convert to that type.
    for (const auto &[name, state] : {std::pair{"a.json", DeliveryState::Delivered},
                                      {"b.json", DeliveryState::Delivered},
                                      {"c.pdf", DeliveryState::Pending},
                                      {"d.json", DeliveryState::Rejected}}) {
      LedgerRow row;
      row.path = std::string("/in/") + name;
      row.state = state;
      row.firstSeen = row.updated = 1700000000;
      changes.Put(row);
    }
    // a.json is delivered as well but has no delivery noted, so the last delivery shown has to be
    // b.json.
    changes.NoteDelivery("/in/b.json", 1700000100);
    changes.NoteFailure("/in/d.json", "HTTP Error: status code 400, body: no", 1700000200);
    ASSERT_TRUE(opened->ledger->Write(changes));
  }
  RunOptions options;
  options.env["PATH"] = fakes.dir();
  options.isolated = &sandbox;
  const RunResult result = orvex::testing::Run({"status"}, options);
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  // rfind with position 0 can match at the very start only, so this is a "begins with" check.
  EXPECT_EQ(result.out.rfind("active\nDelivery (/var/lib/orvex-connect/state.db):\n", 0), 0u)
      << result.out;
  // a.json and b.json make the 2, c.pdf the 1. The expected text stops right before the moment, so
  // the test does not depend on how a time is written.
  EXPECT_NE(result.out.find("  delivered: 2\n  pending:   1, the oldest since "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  rejected:  1\n  last delivery: "), std::string::npos);
  // This picks up again right after the moment: the path, the line's end and the next label must
  // follow each other.
  EXPECT_NE(result.out.find(" /in/b.json\n  last failure:  "), std::string::npos);
  EXPECT_NE(result.out.find(" /in/d.json: HTTP Error: status code 400, body: no\n"),
            std::string::npos);
}

TEST_F(ServiceCommands, ControlCommandsFailSilentlyWhenToolIsMissingOrKilled) {
  FakePrograms killed;
  // $$ is the script's own process, so the tool ends by a signal and leaves no exit status to map.
  killed.addScript("systemctl", "kill -KILL $$");
  killed.addScript("journalctl", "kill -KILL $$");
  FakePrograms empty;
  // The two sets differ in how the tool fails: with the empty one it cannot be started, with the
  // other it starts and dies. The expected results are the same for both.
  for (const FakePrograms *tools : {&empty, &killed}) {
    for (const std::string command : {"start", "stop", "restart", "status", "logs"}) {
      SCOPED_TRACE(command + (tools == &empty ? " without the tool" : " with the tool killed"));
      RunOptions options;
      options.env["PATH"] = tools->dir();
      options.isolated = &sandbox;

      const RunResult result = orvex::testing::Run({command}, options);

      // A tool that gives no answer is no error for status, which goes on to the ledger; the other
      // four commands exit with 1.
      EXPECT_EQ(result.exitCode, command == "status" ? 0 : 1) << result.describe();
      EXPECT_EQ(result.out, command == "status" ? kNoLedger : "");
      // Nothing is printed about the tool, so the exit code is the one sign of the failure.
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_F(ServiceCommands, InstallWritesUnitAndStartsServiceWithOutputDiscarded) {
  fakes.add("systemctl", {.out = "noise\n", .err = "more noise\n", .exitCode = 0});
  // Taken before the first install and compared at the end, so the test also holds on a host where
  // the service is really installed.
  const bool hostHadUnit = testing::Exists("/etc/" + std::string(kUnitFile));
  const bool hostHadDropIn = testing::Exists("/etc/" + std::string(kDropIn));

  // The second round installs over the files of the first and must give the same output, contents
  // and modes.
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
    EXPECT_EQ(ReadFile(sandbox.etcFile(kDropIn)), kDropInText);
    EXPECT_EQ(ModeOf(sandbox.etcFile(kDropIn)), 0644u);
    EXPECT_EQ(ModeOf(sandbox.etcFile(kDropInDir)), 0755u);
  }
  // A systemctl whose `show` says nothing useful: each install reloads and starts.
  const Calls once = {kShow,
                      {"daemon-reload"},
                      {"enable", "orvex-connect.service"},
                      {"start", "orvex-connect.service"},
                      kShow};
  // The record grows over both rounds: five calls each, ten in all, in this order.
  Calls twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(fakes.calls("systemctl"), twice);
  // The host's own /etc never sees the unit.
  EXPECT_EQ(testing::Exists("/etc/" + std::string(kUnitFile)), hostHadUnit);
  EXPECT_EQ(testing::Exists("/etc/" + std::string(kDropIn)), hostHadDropIn);
}

TEST_F(ServiceCommands, InstallReportsFirstFailingStepAndExitsOne) {
  // Only enable fails. For other arguments the condition is false, and a shell `if` without a
  // branch to run ends with 0, so the reload succeeds.
  fakes.addScript("systemctl", "echo noise; if [ \"$1\" = enable ]; then exit 1; fi");

  const RunResult failing = run({"install"});

  EXPECT_EQ(failing.exitCode, 1) << failing.describe();
  EXPECT_EQ(failing.out, "Setting up systemd service...\n"
                         "Failed to enable service: exit status 1\n");
  // The list ends with the failed step: neither the start nor the second query is reached.
  EXPECT_EQ(fakes.calls("systemctl"),
            (Calls{kShow, {"daemon-reload"}, {"enable", "orvex-connect.service"}}));
  // A failed install does not take back the unit file it has written.
  EXPECT_TRUE(sandbox.etcExists(kUnitFile));
}

TEST_F(ServiceCommands, InstallWithoutSystemctlFailsAtReload) {
  const RunResult result = run({"install"}); // PATH holds no systemctl

  EXPECT_EQ(result.exitCode, 1) << result.describe();
  // The query that precedes the reload in the other installs has no systemctl either, yet it is
  // the reload that gets reported: a failed query does not end the install.
  EXPECT_EQ(result.out, "Setting up systemd service...\n"
                        "Failed to reload systemd: exec: \"systemctl\": executable file not "
                        "found in $PATH\n");
  EXPECT_TRUE(sandbox.etcExists(kUnitFile));
}

// Whether a user without rights can reach and run `path` (every directory on the way and the
// file itself open to others).
bool othersCanRun(const std::string &path) {
  // The path must be absolute: each pass cuts it at its last slash, and the walk ends when nothing
  // is left. For /a/b it checks /a/b, then /a; the root itself is not checked.
  for (std::string at = path; !at.empty() && at != "/"; at = at.substr(0, at.rfind('/'))) {
    struct stat info {};
    // For a directory the bit for others means they may pass through it, for the file that they
    // may execute it. A path that cannot be examined counts as not runnable.
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

TEST_F(ServiceCommands, InstallWithoutRightsPrintsTheSudoHintAndExitsOne) {
  const std::string program(orvex::testing::ExecutablePath);
  // Without this check, a build under a private home directory would fail in setpriv, before the
  // program could print its hint.
  if (!othersCanRun(program)) {
    GTEST_SKIP() << program << " cannot be run by an unprivileged user from where it was built";
  }
  fakes.add("systemctl", {});
  RunOptions options;
  options.env["PATH"] = fakes.dir();
  options.isolated = &sandbox;
  // The sandbox is set up as root; the program itself then runs as nobody.
  auto process = orvex::testing::StartProcess(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "install"},
      options);
  const auto result = process->waitExit(std::chrono::seconds(30));
  // There is a result only if the process ended within the 30 seconds; the checks below
  // dereference it.
  ASSERT_TRUE(result);

  EXPECT_EQ(result->exitCode, 1) << result->describe();
  EXPECT_EQ(result->out, "Setting up systemd service...\n"
                         "Failed to write service file (sudo required): open "
                         "/etc/systemd/system/orvex-connect.service: permission denied\n");
  EXPECT_FALSE(sandbox.etcExists(kUnitFile));
  // Not even the query was made, which shows that the unit file is written before systemctl is
  // first asked.
  EXPECT_TRUE(fakes.calls("systemctl").empty());
}

// `update` of the executable that trusts the test key, against a package server on loopback
// reached by the real curl: the stand-in on PATH only points the built-in https URL at it.
class SignedUpdate : public ServiceCommands {
protected:
  // Order matters here: the server has to be running before its URL goes into the curl script, and
  // basePath has to be set before path() or publish() is used.
  void SetUp() override {
    ServiceCommands::SetUp();
    if (IsSkipped()) {
      return;
    }
    // The executable under test accepts this key's signatures. With another pair each update would
    // be refused for its signature, and the tests would fail for the wrong reason.
    ASSERT_EQ(signer.publicKey(), orvex::testing::kTestUpdatePublicKey);
    server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
      // The handler runs on the server's threads while the test body may be publishing.
      const std::lock_guard lock(mu);
      if (const auto found = files.find(request.path); found != files.end()) {
        response.set_content(found->second, "application/octet-stream");
      } else {
        response.status = 404;
      }
    });
    server.Start();
    const std::string base(orvex::testing::kTestPackageBaseUrl);
    // The search starts behind the scheme, whose own slashes would otherwise match. A base made of
    // scheme, host and /a/b is split into scheme plus host here and /a/b for basePath below.
    const std::string host = base.substr(0, base.find('/', std::string_view("https://").size()));
    fakes.addScript("curl", "for a in \"$@\"; do\n"
                            "  case \"$a\" in " +
                                host + "/*) a=" + orvex::testing::ShellQuote(server.url()) +
                                "\"/${a#" + host +
                                "/}\" ;; esac\n"
                                "  set -- \"$@\" \"$a\"; shift\n"
                                "done\n"
                                "exec /usr/bin/curl \"$@\"\n");
    basePath = base.substr(host.size());
    fakes.add("systemctl", {});
    // The refusal tests look for this exact text afterwards to prove that the executable was not
    // replaced.
    sandbox.seedBin("orvex-connect", "installed build");
  }

  // The path as the server sees it, without the host. Version v1.2.3 with the suffix ".manifest"
  // gives basePath, "/v1.2.3/orvex-connect-", the architecture and ".manifest".
  std::string path(std::string_view version, std::string_view suffix = "") const {
    return basePath + "/" + std::string(version) + "/orvex-connect-" + std::string(Architecture) +
           std::string(suffix);
  }

  // Puts a build, its manifest signed for `signedVersion` and the signature on the server.
  void publish(std::string_view version, const std::string &build, std::string_view signedVersion) {
    // Size and digest are taken from the build itself, so a published build matches its manifest.
    // What may differ is the version: "latest" in the URL can carry a manifest for v1.2.3.
    Sha256 digest;
    digest.Update(build);
    const std::string manifest = "orvex-connect-update 1\nversion " + std::string(signedVersion) +
                                 "\narchitecture " + std::string(Architecture) + "\nsize " +
                                 std::to_string(build.size()) + "\nsha256 " +
                                 digest.Finish().value() + "\n";
    // Held over all three assignments, so that no request is answered between them.
    const std::lock_guard lock(mu);
    files[path(version)] = build;
    files[path(version, ".manifest")] = manifest;
    // The signature covers the manifest's exact bytes. The build is bound to it only through the
    // size and digest written there.
    files[path(version, ".manifest.sig")] = signer.sign(manifest);
  }

  // Compares whole paths, so a request for the manifest does not count as one for the build.
  bool requested(const std::string &path) const {
    for (const auto &request : server.requests()) {
      if (request.path == path) {
        return true;
      }
    }
    return false;
  }

  // Unlike run(), this starts the executable built with the test key. A run that is not over after
  // 60 seconds gives a default RunResult, which the callers' checks on the output then have to
  // catch.
  RunResult update(const std::vector<std::string> &flags) const {
    RunOptions options;
    options.env["PATH"] = fakes.dir();
    options.isolated = &sandbox;
    std::vector<std::string> args = {std::string(ORVEX_TEST_KEY_EXECUTABLE), "update"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto process = orvex::testing::StartProcess(args, options);
    return process->waitExit(std::chrono::seconds(60)).value_or(RunResult{});
  }

  // Names the version as it was asked for: without a flag that is "latest", not the version in the
  // manifest.
  std::string downloading(std::string_view version) const {
    return "Downloading version " + std::string(version) + " for architecture " +
           std::string(Architecture) + "...\n";
  }

  orvex::testing::HttpServer server;
  // Guards files, which the test writes and the server's handler reads.
  std::mutex mu;
  // Request path to response body. A path that is not in here is answered with 404.
  std::map<std::string, std::string> files;
  std::string basePath;
  const orvex::testing::SigningKey signer{orvex::testing::kTestUpdatePrivateKey};
};

TEST_F(SignedUpdate, MissingBuildExitsOneAndKeepsExecutable) {
  const RunResult result = update({"--version", "v9.9.9"}); // the server answers 404

  EXPECT_EQ(result.exitCode, 1) << result.describe();
  // 22 is curl's status for an HTTP error under --fail.
  EXPECT_EQ(result.out, downloading("v9.9.9") + "Download failed: exit status 22\n");
  EXPECT_NE(result.err.find("404"), std::string::npos); // curl's own message is shown
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
  // No partial download or temporary file may stay beside the executable.
  EXPECT_EQ(sandbox.binEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_TRUE(fakes.calls("systemctl").empty());
}

TEST_F(SignedUpdate, SignedBuildThatDoesNotStartIsRefused) {
  // Signature, size and digest are all right and the version is not refused as older, so the trial
  // start is what turns this build down.
  publish("latest", "#!/bin/sh\nexit 1\n", "v9.0.0");

  const RunResult result = update({});

  EXPECT_EQ(result.exitCode, 1) << result.describe();
  EXPECT_EQ(result.out,
            downloading("latest") +
                "Download failed: the downloaded build does not start: exit status 1\n");
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
  EXPECT_EQ(sandbox.binEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_TRUE(fakes.calls("systemctl").empty());
}

TEST_F(SignedUpdate, OlderSignedBuildIsRefusedThroughLatestAndInstalledWhenNamed) {
  // This build runs properly only when called with the single argument "version"; anything else
  // ends with 2.
  const std::string build = "#!/bin/sh\n[ \"$*\" = version ] || exit 2\n"
                            "echo 'orvex-connect Version: v1.2.3'\n";
  // The refusal depends on the running version being newer than v1.2.3, so the test stops here if
  // it is not.
  ASSERT_LT(ParseSemanticVersion("v1.2.3"), ParseSemanticVersion(Version));
  // The same build and signed version under two URLs: what differs between the two updates is
  // whether the user named the version.
  publish("latest", build, "v1.2.3");
  publish("v1.2.3", build, "v1.2.3");

  const RunResult refused = update({});

  EXPECT_EQ(refused.exitCode, 1) << refused.describe();
  EXPECT_EQ(refused.out, downloading("latest") +
                             "Download failed: the signed build is version v1.2.3, older than "
                             "the running " +
                             std::string(Version) +
                             " (to go back to it, run 'sudo orvex-connect update --version "
                             "v1.2.3')\n");
  EXPECT_FALSE(requested(path("latest"))); // refused before the build was fetched
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
  EXPECT_EQ(sandbox.binEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_TRUE(fakes.calls("systemctl").empty());

  const RunResult named = update({"--version", "v1.2.3"});

  EXPECT_EQ(named.exitCode, 0) << named.describe();
  EXPECT_EQ(named.out, downloading("v1.2.3") + "Update successful. Restarting service...\n"
                                               "Service restarted successfully.\n");
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), build);
  EXPECT_EQ(sandbox.binEntries(), std::vector<std::string>{"orvex-connect"});
  // The record spans both updates, so the single restart belongs to the second one.
  EXPECT_EQ(fakes.calls("systemctl"), (Calls{{"restart", "orvex-connect.service"}}));
  const std::string url = std::string(orvex::testing::kTestPackageBaseUrl) +
                          "/v1.2.3/orvex-connect-" + std::string(Architecture);
  EXPECT_EQ(fakes.calls("curl").back(),
            (std::vector<std::string>{"--fail", "--show-error", "-L", "-o", "-", url}));
}

TEST_F(ServiceCommands, UninstallRemovesUnitAndDropInWhateverSystemctlSays) {
  // Every call fails with 5, yet uninstall has to go through all its steps and exit with 0.
  fakes.add("systemctl", {.out = "noise\n", .err = "Unit not loaded.\n", .exitCode = 5});
  sandbox.seedEtc(kUnitFile, "[Unit]\n");
  sandbox.seedEtc(kDropIn, kDropInText);
  sandbox.seedBin("orvex-connect", "installed build");

  const RunResult installed = run({"uninstall"});

  EXPECT_EQ(installed.exitCode, 0) << installed.describe();
  EXPECT_EQ(installed.out, kUninstalled);
  EXPECT_EQ(installed.err, "");
  EXPECT_FALSE(sandbox.etcExists(kUnitFile));
  EXPECT_FALSE(sandbox.etcExists(kDropIn));
  // The directory goes too, since nothing else was in it; a file of the operator's would keep it.
  EXPECT_FALSE(sandbox.etcExists(kDropInDir));
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
  // A failed service is cleared too; systemctl's failure for a unit it no longer knows is
  // ignored.
  EXPECT_EQ(fakes.calls("systemctl"), (Calls{{"stop", "orvex-connect.service"},
                                             {"disable", "orvex-connect.service"},
                                             {"daemon-reload"},
                                             {"reset-failed", "orvex-connect.service"}}));

  // Nothing left to remove: the same two lines.
  const RunResult again = run({"uninstall"});
  EXPECT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_EQ(again.out, kUninstalled);
}

// Install and uninstall may touch their own file in the drop-in directory, but not the neighbour
// put there beforehand.
TEST_F(ServiceCommands, InstallThenUninstallKeepsTheOperatorsOwnDropIn) {
  fakes.add("systemctl", {});
  const std::string_view own = "systemd/system/orvex-connect.service.d/operator.conf";
  sandbox.seedEtc(own, "[Service]\nNice=5\n");

  const RunResult installed = run({"install"});
  ASSERT_EQ(installed.exitCode, 0) << installed.describe();
  EXPECT_EQ(ReadFile(sandbox.etcFile(kDropIn)), kDropInText);

  const RunResult uninstalled = run({"uninstall"});

  EXPECT_EQ(uninstalled.exitCode, 0) << uninstalled.describe();
  EXPECT_EQ(uninstalled.out, kUninstalled);
  EXPECT_FALSE(sandbox.etcExists(kUnitFile));
  EXPECT_FALSE(sandbox.etcExists(kDropIn));
  EXPECT_EQ(ReadFile(sandbox.etcFile(own)), "[Service]\nNice=5\n");
}

TEST_F(ServiceCommands, UpdateWithoutBuiltInKeyRefusesAndKeepsExecutable) {
  if (!UpdatePublicKey.empty()) {
    GTEST_SKIP() << "this build has an update key; the signed path is covered by update_test";
  }
  fakes.add("curl", {});
  fakes.add("systemctl", {});
  sandbox.seedBin("orvex-connect", "installed build");
  // The ways to give a version: apart, with "=", empty, after an extra word and twice. All six
  // must end in the same refusal, so the missing key outweighs whatever the arguments say.
  const std::vector<std::string> cases[] = {
      {"update"},
      {"update", "--version", "v1.2.3"},
      {"update", "--version", ""},
      {"update", "--version="},
      {"update", "extra", "--version=v1.2.3"},
      {"update", "--version", "v0", "--version=v1.2.3"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult result = run(args);

    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_EQ(result.out,
              "Update refused: no update verification key is built into this program\n");
    EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), "installed build");
    EXPECT_EQ(sandbox.binEntries(), std::vector<std::string>{"orvex-connect"});
  }
  // The record covers all six runs: the refusal comes before any download or restart.
  EXPECT_TRUE(fakes.calls("curl").empty());
  EXPECT_TRUE(fakes.calls("systemctl").empty());
}

} // namespace
} // namespace orvex
