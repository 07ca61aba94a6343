#include "internal/update.hpp"
#include "support/fake_programs.hpp"
#include "support/signing.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace orvex {
namespace {

using orvex::testing::Base64;
using orvex::testing::FakePrograms;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::SigningKey;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using Calls = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

constexpr std::string_view kBaseUrl =
    "https://packages.test/api/packages/harbel/generic/dunmark-orvex-connect";

TEST(VerifyBuildSignature, AcceptsOnlyAValidSignatureOfTheExactBuild) {
  const SigningKey key;
  const SigningKey otherKey;
  // The literal is split because the E would otherwise be read as a further digit of the hex
  // escape. The s suffix keeps the bytes after the embedded zero, where a plain C string would
  // end.
  const std::string build = "\x7f"
                            "ELF build bytes\0with a zero"s;
  const std::string good = Base64(key.signRaw(build));
  // A 64-byte signature makes 88 base64 characters, the last two of them '=' padding; without
  // these, 86 remain and strict decoding fails.
  std::string unpadded = good;
  unpadded.erase(std::remove(unpadded.begin(), unpadded.end(), '='), unpadded.end());
  std::string split = good;
  // Position 40 of 88 is well inside the text: a line end is accepted after the signature but not
  // within it.
  split.insert(40, "\n");

  struct Case {
    const char *name;
    std::string build;
    std::string signature;
    std::string publicKey;
    std::string error; // empty: verifies
  };
  // A failing row differs from the valid one in a single input, so its message shows which check
  // stopped it. Sixty-three bytes still encode to well-formed base64, so that row passes decoding
  // and fails on the length. A bad key has a message of its own, so that it is not mistaken for a
  // bad signature.
  const Case cases[] = {
      {"valid", build, good, key.publicKey(), ""},
      {"valid with line end", build, good + "\n", key.publicKey(), ""},
      {"valid with CRLF", build, good + "\r\n", key.publicKey(), ""},
      {"key with line end", build, good, key.publicKey() + "\n", ""},
      {"other key", build, good, otherKey.publicKey(),
       "signature does not match the downloaded file"},
      {"tampered build", build + "!", good, key.publicKey(),
       "signature does not match the downloaded file"},
      {"truncated build", build.substr(1), good, key.publicKey(),
       "signature does not match the downloaded file"},
      {"not base64", build, "this is not base64 at all!!", key.publicKey(),
       "signature is malformed: not base64"},
      {"missing padding", build, unpadded, key.publicKey(), "signature is malformed: not base64"},
      {"line break inside", build, split, key.publicKey(), "signature is malformed: not base64"},
      {"too short", build, Base64(key.signRaw(build).substr(0, 63)), key.publicKey(),
       "signature is malformed: 63 bytes instead of 64"},
      {"empty", build, "", key.publicKey(), "signature is malformed: 0 bytes instead of 64"},
      {"no key", build, good, "", "no update verification key is built into this program"},
      {"key of wrong length", build, good, Base64(std::string(31, 'k')),
       "the update verification key is invalid"},
      {"key not base64", build, good, "not a key", "the update verification key is invalid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Status verified = VerifyBuildSignature(c.build, c.signature, c.publicKey);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().message();
    } else {
      // Stops on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

TEST(DownloadURL, JoinsBaseVersionAndArchitecture) {
  // The version is a directory of its own and the architecture ends the file name. The fixture's
  // publish lays out its files the same way, so the two must change together.
  EXPECT_EQ(DownloadURL(kBaseUrl, "v1.2.3", "arm64"),
            std::string(kBaseUrl) + "/v1.2.3/orvex-connect-arm64");
}

// A package server (files served by a stand-in curl), an installed executable in a
// temporary directory and a stand-in systemctl.
struct UpdateFixture {
  UpdateFixture() {
    fakes.addCurl(server.path());
    fakes.add("systemctl", {.out = "restarted\n", .err = "", .exitCode = 0});
    setup.executablePath = installDir / "orvex-connect";
    // The temporary file lies beside the executable because a rename cannot cross file systems.
    setup.temporaryPath = installDir / "orvex-connect.tmp";
    setup.packageBaseUrl = kBaseUrl;
    setup.publicKey = key.publicKey();
    setup.curl = fakes.path("curl");
    setup.systemctl = fakes.path("systemctl");
    // This content and mode are what the failure tests look for afterwards to tell that the
    // executable was left alone.
    WriteFile(setup.executablePath, kInstalled, 0755);
  }

  // Puts a build (and, unless nullopt, its signature file) on the server.
  void publish(std::string_view version, std::string_view build,
               std::optional<std::string> signature) const {
    const std::string dir = server / version;
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/orvex-connect-" + std::string(Architecture);
    WriteFile(file, build);
    // Without the .sig file the first download succeeds and the second fails, which lets a test
    // tell the two steps apart.
    if (signature) {
      WriteFile(file + ".sig", *signature);
    }
  }

  // Sorted, as the order of directory iteration is unspecified. A result of just orvex-connect
  // shows that neither the temporary file nor its .sig was left behind.
  std::vector<std::string> installDirEntries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(installDir.path())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Put together here instead of through DownloadURL, so that a mistake there cannot hide in the
  // expected value as well.
  std::string url(std::string_view version) const {
    return std::string(kBaseUrl) + "/" + std::string(version) + "/orvex-connect-" +
           std::string(Architecture);
  }

  // A stand-in build: answers "version" as a real one does, recording how it was run.
  std::string buildReporting(std::string_view version) const {
    // The script appends its arguments, one to a line, to the file runs and then prints its
    // version. That file is kept under server, not installDir, so that starting a build does not
    // disturb the directory listing. The architecture line is the same text on all machines, as
    // the version check goes by the first line.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + testing::ShellQuote(server / "runs") +
           "\nprintf 'orvex-connect Version: %s\\nArchitecture: linux/arm64\\n' " +
           testing::ShellQuote(version) + "\n";
  }
  // The file exists once a build that records here has run; until then the answer is empty.
  std::string runs() const {
    return std::filesystem::exists(server / "runs") ? ReadFile(server / "runs") : "";
  }

  static constexpr std::string_view kInstalled = "installed build";

  TempDir installDir;
  TempDir server;
  FakePrograms fakes;
  SigningKey key;
  UpdateSetup setup;
  std::ostringstream out;
  // The initialiser uses server, so this member must stay below it: members are initialised in the
  // order of their declaration.
  const std::string newBuild = buildReporting("v1.4.0");
};

TEST(Update, ReplacesExecutableWithVerifiedBuildAndRestarts) {
  UpdateFixture fixture;
  fixture.publish("latest", fixture.newBuild, fixture.key.sign(fixture.newBuild));

  EXPECT_TRUE(RunUpdate("latest", fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                   std::string(Architecture) +
                                   "...\n"
                                   "Update successful. Restarting service...\n"
                                   "Service restarted successfully.\n");
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), fixture.newBuild);
  // curl creates its output without execute permission, so the mode has to come from the update
  // itself.
  EXPECT_EQ(ModeOf(fixture.setup.executablePath), 0755u);
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
  const std::string tmp = fixture.setup.temporaryPath;
  const std::string url = fixture.url("latest");
  // The order matters as well as the arguments: first the build, then its signature under the same
  // name with .sig added, both on disk and in the URL. With --fail an HTTP error becomes an exit
  // status instead of an error page saved as the build.
  EXPECT_EQ(fixture.fakes.calls("curl"),
            (Calls{{"--fail", "--show-error", "-L", "-o", tmp, url},
                   {"--fail", "--show-error", "-L", "-o", tmp + ".sig", url + ".sig"}}));
  EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{{"restart", "orvex-connect.service"}}));
  EXPECT_EQ(fixture.runs(), "version\n"); // the new build was started once, with "version"
}

TEST(Update, VersionGoesIntoTheUrlUnchanged) {
  struct Case {
    std::string given;
    std::string used;
  };
  // An empty version stands for latest; the other two are used as given.
  for (const Case &c : {Case{"", "latest"}, Case{"v1.2.3", "v1.2.3"}, Case{"latest", "latest"}}) {
    SCOPED_TRACE("version \"" + c.given + "\"");
    UpdateFixture fixture;
    // A build reports a real version and not the word latest, so here it says v2.0.0, which a
    // request for latest accepts. A request for v1.2.3 needs a build that reports just that.
    const std::string build = fixture.buildReporting(c.used == "latest" ? "v2.0.0" : c.used);
    fixture.publish(c.used, build, fixture.key.sign(build));

    EXPECT_TRUE(RunUpdate(c.given, fixture.setup, fixture.out));

    EXPECT_EQ(fixture.out.str().substr(0, fixture.out.str().find('\n')),
              "Downloading version " + c.used + " for architecture " + std::string(Architecture) +
                  "...");
    // The printed line tells which version was announced, the URL of the first call which one was
    // really fetched.
    const Calls calls = fixture.fakes.calls("curl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].back(), fixture.url(c.used));
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), build);
  }
}

TEST(Update, FailedOrUnverifiedDownloadLeavesExecutableUntouched) {
  const SigningKey otherKey;
  const std::string build = UpdateFixture().newBuild;
  struct Case {
    const char *name;
    std::function<void(UpdateFixture &)> arrange;
    std::string reason;
    std::size_t curlCalls;
  };
  // curlCalls shows how far a run got: 0 if it was refused before any download, 1 if the build did
  // not arrive, 2 once the signature was asked for. curl exits with 22 for an HTTP error under
  // --fail and with 23 when it cannot write its output. A failed signature download has a prefix
  // in its message, a failed build download has none.
  const Case cases[] = {
      {"build not found", [](UpdateFixture &) {}, "exit status 22", 1},
      {"signature not found", [&](UpdateFixture &f) { f.publish("latest", build, std::nullopt); },
       "signature download failed: exit status 22", 2},
      {"signed by another key",
       [&](UpdateFixture &f) { f.publish("latest", build, otherKey.sign(build)); },
       "signature does not match the downloaded file", 2},
      {"signature of another build",
       [&](UpdateFixture &f) { f.publish("latest", build, f.key.sign("older build")); },
       "signature does not match the downloaded file", 2},
      {"malformed signature",
       [&](UpdateFixture &f) { f.publish("latest", build, "<html>Not Found</html>\n"); },
       "signature is malformed: not base64", 2},
      {"no key built in",
       [&](UpdateFixture &f) {
         f.publish("latest", build, f.key.sign(build));
         // Build and signature are good, so the missing key alone stops the update, before curl is
         // started.
         f.setup.publicKey = "";
       },
       "no update verification key is built into this program", 0},
      {"temporary file cannot be created",
       [&](UpdateFixture &f) {
         f.publish("latest", build, f.key.sign(build));
         // The directory does not exist, so curl has nowhere to write and the first download
         // fails.
         f.setup.temporaryPath = f.installDir / "missing-dir/orvex-connect.tmp";
       },
       "exit status 23", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps calls and files of earlier cases out of the counts.
    // arrange has to run before RunUpdate, as it may change the setup as well as the server.
    UpdateFixture fixture;
    c.arrange(fixture);

    EXPECT_FALSE(RunUpdate("latest", fixture.setup, fixture.out));

    EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                     std::string(Architecture) +
                                     "...\n"
                                     "Download failed: " +
                                     c.reason + "\n");
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kInstalled);
    EXPECT_EQ(ModeOf(fixture.setup.executablePath), 0755u);
    EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
    EXPECT_EQ(fixture.fakes.calls("curl").size(), c.curlCalls);
    EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
    EXPECT_EQ(fixture.runs(), ""); // nothing unverified was ever started
  }
}

TEST(Update, SignedBuildThatDoesNotStartOrReportsAnotherVersionIsRefused) {
  struct Case {
    const char *name;
    std::string version;
    std::function<std::string(const UpdateFixture &)> build;
    std::function<std::string(const UpdateFixture &)> reason;
  };
  // These builds are signed with the fixture's own key and pass verification, so the refusal comes
  // from the start check that follows. The first one prints an acceptable version and then exits
  // with 1: the exit status counts even when the output is right.
  const Case cases[] = {
      {"exits with 1", "latest",
       [](const UpdateFixture &f) { return f.buildReporting("v1.4.0") + "exit 1\n"; },
       [](const UpdateFixture &) { return "the downloaded build does not start: exit status 1"; }},
      {"not a program for this machine", "latest",
       [](const UpdateFixture &) {
         // The ELF magic followed by plain text is no program the kernel can load, whatever the
         // machine.
         return "\x7f"
                "ELF for another processor";
       },
       [](const UpdateFixture &f) -> std::string {
         // Under user-mode emulation the emulator, not the kernel, turns the file down, with
         // a reason of its own: only the refusal is certain there.
         if (std::string_view(ORVEX_EXECUTABLE).ends_with("-emulated")) {
           // An empty reason tells the loop below to compare just the beginning of the message.
           return {};
         }
         // The message names the temporary path because the build is started there, before it may
         // take the place of the installed one.
         return "the downloaded build does not start: fork/exec " + f.setup.temporaryPath +
                ": exec format error";
       }},
      {"killed by a signal", "latest",
       [](const UpdateFixture &) { return "#!/bin/sh\nkill -KILL $$\n"; },
       [](const UpdateFixture &) { return "the downloaded build does not start: signal: killed"; }},
      {"never answers", "latest", [](const UpdateFixture &) { return "#!/bin/sh\nsleep 600\n"; },
       [](const UpdateFixture &) {
         return "the downloaded build does not start: \"version\" did not finish within 1 s";
       }},
      {"reports another version", "v1.2.3",
       [](const UpdateFixture &f) { return f.buildReporting("v1.2.2"); },
       [](const UpdateFixture &) {
         return "the downloaded build does not report version v1.2.3: \"version\" printed "
                "\"orvex-connect Version: v1.2.2\"";
       }},
      {"prints something else", "latest",
       [](const UpdateFixture &) { return "#!/bin/sh\necho 'Usage: tool [options]'\n"; },
       [](const UpdateFixture &) {
         // For latest there is no version to compare with, but the output must still have the
         // known form; the message therefore says "a version" and names none.
         return "the downloaded build does not report a version: \"version\" printed "
                "\"Usage: tool [options]\"";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    // Ends the build that would sleep for 600 seconds. Its expected message quotes this limit as 1
    // s, so the two must change together.
    fixture.setup.startCheckLimit = std::chrono::seconds(1);
    const std::string build = c.build(fixture);
    fixture.publish(c.version, build, fixture.key.sign(build));

    EXPECT_FALSE(RunUpdate(c.version, fixture.setup, fixture.out));

    const std::string head = "Downloading version " + c.version + " for architecture " +
                             std::string(Architecture) + "...\nDownload failed: ";
    if (const std::string reason = c.reason(fixture); !reason.empty()) {
      EXPECT_EQ(fixture.out.str(), head + reason + "\n");
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test that leaves
      // the emulator's own wording open.
      EXPECT_EQ(fixture.out.str().rfind(head + "the downloaded build does not start: ", 0), 0u)
          << fixture.out.str();
    }
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kInstalled);
    EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
    EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
  }
}

TEST(CheckReportedVersion, FirstLineMustNameTheVersion) {
  // The version must match exactly: v1.2.30 and a trailing space both fail for v1.2.3, though a
  // prefix test would accept them. The line may end in a line feed, in CRLF or with the output. A
  // request for latest takes any version but not an empty one, and a right answer on the second
  // line does not count.
  const struct {
    const char *output, *version;
    bool accepted;
  } cases[] = {
      {"orvex-connect Version: v1.2.3\nArchitecture: linux/arm64\n", "v1.2.3", true},
      {"orvex-connect Version: v1.2.3\r\n", "v1.2.3", true},
      {"orvex-connect Version: v1.2.3", "v1.2.3", true},
      {"orvex-connect Version: v1.2.3\n", "latest", true},
      {"orvex-connect Version: v1.2.30\n", "v1.2.3", false},
      {"orvex-connect Version: v1.2.3 \n", "v1.2.3", false},
      {"Architecture: linux/arm64\norvex-connect Version: v1.2.3\n", "v1.2.3", false},
      {"orvex-connect Version: \n", "latest", false},
      {"", "latest", false},
      {"orvex-connect Version: latest\n", "v1.2.3", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.output) + " for " + c.version);
    EXPECT_EQ(CheckReportedVersion(c.output, c.version).has_value(), c.accepted);
  }
  // A long line is quoted up to 80 characters and then "...", so 500 x do not flood the message.
  const Status longLine = CheckReportedVersion(std::string(500, 'x'), "latest");
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().message(), "the downloaded build does not report a version: "
                                        "\"version\" printed \"" +
                                            std::string(80, 'x') + "...\"");
}

TEST(Update, FailedReplacementRemovesTemporaryFile) {
  UpdateFixture fixture;
  fixture.publish("latest", fixture.newBuild, fixture.key.sign(fixture.newBuild));
  // A non-empty directory where the executable should be cannot be replaced by a file.
  std::filesystem::remove(fixture.setup.executablePath);
  std::filesystem::create_directories(fixture.setup.executablePath + "/keep");

  // Download, signature and start check succeed here, so the failure comes from the rename. The
  // message therefore starts with "Failed to replace binary" and not with "Download failed".
  EXPECT_FALSE(RunUpdate("latest", fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                   std::string(Architecture) +
                                   "...\n"
                                   "Failed to replace binary: rename " +
                                   fixture.setup.temporaryPath + " " +
                                   fixture.setup.executablePath + ": is a directory\n");
  // The one entry left is the directory made above; the verified build and its signature file are
  // gone. The service is not restarted, as nothing new was installed.
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
}

TEST(Update, FailedRestartKeepsNewBuildAndTellsOperator) {
  UpdateFixture fixture;
  fixture.publish("latest", fixture.newBuild, fixture.key.sign(fixture.newBuild));
  // Takes the place of the fixture's successful systemctl. The warning carries the exit status 5,
  // while the text written to standard error does not appear in the expected output.
  fixture.fakes.add("systemctl", {.out = "", .err = "Unit not found.\n", .exitCode = 5});

  // The new build is in place: a warning, not a failure.
  EXPECT_TRUE(RunUpdate("latest", fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                   std::string(Architecture) +
                                   "...\n"
                                   "Update successful. Restarting service...\n"
                                   "Warning: service restart failed: exit status 5\n"
                                   "Please restart manually with 'sudo orvex-connect restart'.\n");
  // The new build stays, with no return to the old one: it passed its checks, and the manual
  // restart named in the output brings it into use.
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), fixture.newBuild);
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
}

} // namespace
} // namespace orvex
