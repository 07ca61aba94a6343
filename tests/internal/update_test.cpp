/*
 * Runs whole updates through RunUpdate against a loopback package server and checks what is
 * printed, requested and left on disk. The order under test is: check the key, announce the
 * download, fetch and verify the manifest and its signature, fetch the build into a temporary
 * file, check its size and digest, start it with "version", rename it over the executable and
 * restart the service. Each test creates an UpdateFixture, publishes files or changes its setup,
 * calls RunUpdate and inspects the same fixture afterwards. A failure before the rename must leave
 * the installed file as it was and no temporary file behind.
 */
#include "internal/update.hpp"
#include "platform/sha256.hpp"
#include "support/fake_programs.hpp"
#include "support/http_server.hpp"
#include "support/signing.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace orvex {
namespace {

using orvex::testing::Base64;
using orvex::testing::FakePrograms;
using orvex::testing::HttpServer;
using orvex::testing::ManifestFor;
using orvex::testing::ManifestText;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::Sha256Hex;
using orvex::testing::SigningKey;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using Calls = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

constexpr std::string_view kBasePath = "/api/packages/harbel/generic/dunmark-orvex-connect";
// Manifests signed for "latest" are measured against this version: v1.2.9 is refused as older,
// while v1.3.0 itself and v1.4.0 are accepted.
constexpr std::string_view kRunning = "v1.3.0";

// A package server over HTTP on loopback, an installed executable in a temporary directory,
// the real curl and a stand-in systemctl.
struct UpdateFixture {
  using Serve = std::function<void(httplib::Response &)>;

  UpdateFixture() {
    // One handler takes every GET and looks the path up when the request arrives, so tests can add
    // or replace routes after the server has started.
    server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
      Serve serve;
      {
        // The lock covers only the lookup, and the handler is copied out of the map. Calling it
        // under the lock would let a stalling or endless response block other requests and calls
        // to serve().
        const std::lock_guard lock(mu);
        if (const auto found = routes.find(request.path); found != routes.end()) {
          serve = found->second;
        }
      }
      if (serve) {
        serve(response);
      } else {
        // A path nobody registered counts as not published. The real curl then ends with exit
        // status 22, which the failure tests expect in the message.
        response.status = 404;
      }
    });
    server.Start();
    fakes.add("systemctl", {.out = "restarted\n", .err = "", .exitCode = 0});
    setup.executablePath = installDir / "orvex-connect";
    // The temporary file sits beside the executable, so the final rename stays within one file
    // system, and installDirEntries() would show it if it were left behind.
    setup.temporaryPath = installDir / "orvex-connect.tmp";
    setup.packageBaseUrl = server.url() + std::string(kBasePath);
    setup.publicKey = key.publicKey();
    setup.curl = "curl";
    setup.systemctl = fakes.path("systemctl");
    setup.runningVersion = kRunning;
    setup.stallLimit = std::chrono::seconds(5);
    // Mode 0755 is set here so that the tests can check that a failed update leaves the mode alone
    // as well as the content.
    WriteFile(setup.executablePath, kInstalled, 0755);
  }

  // Gives the server path of a build, or of its companion when a suffix is passed: ".manifest" for
  // the manifest and ".manifest.sig" for the signature. It has to agree with the addresses
  // RunUpdate requests, or each download ends in a 404.
  std::string path(std::string_view version, std::string_view suffix = "") const {
    return std::string(kBasePath) + "/" + std::string(version) + "/orvex-connect-" +
           std::string(Architecture) + std::string(suffix);
  }
  void serve(const std::string &path, Serve serve) {
    const std::lock_guard lock(mu);
    // Registering a path again replaces the earlier handler. The endless and stalling cases rely
    // on this: they publish normally and then override only the build.
    routes[path] = std::move(serve);
  }
  void serveText(const std::string &path, std::string text) {
    serve(path, [text = std::move(text)](httplib::Response &response) {
      response.set_content(text, "application/octet-stream");
    });
  }

  // Puts a build, its manifest and the manifest's signature on the server.
  void publish(std::string_view version, const std::string &build, std::string manifest,
               std::optional<std::string> signature) {
    serveText(path(version), build);
    // Without a signature the path stays unregistered, so the manifest is found but its signature
    // request gets a 404.
    if (signature) {
      serveText(path(version, ".manifest.sig"), *signature);
    }
    serveText(path(version, ".manifest"), std::move(manifest));
  }
  void publish(std::string_view version, const std::string &build,
               std::string_view signedVersion = "") {
    // The directory on the server and the version in the manifest are separate things:
    // publish("latest", build, "v1.4.0") serves under "latest" a manifest that says v1.4.0. With
    // no signed version given, both are the same.
    const std::string manifest =
        ManifestFor(signedVersion.empty() ? version : signedVersion, build);
    publish(version, build, manifest, key.sign(manifest));
  }

  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto &request : server.requests()) {
      paths.push_back(request.path);
    }
    return paths;
  }

  std::vector<std::string> installDirEntries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(installDir.path())) {
      names.push_back(entry.path().filename());
    }
    // A directory iterator returns entries in no particular order, so they are sorted before tests
    // compare them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A stand-in build: answers "version" as a real one does, recording how it was run.
  std::string buildReporting(std::string_view version) const {
    // The script appends each of its arguments on a line of its own to "runs" in the work
    // directory, then prints the two version lines. A single start with "version" therefore leaves
    // exactly "version\n" there.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + testing::ShellQuote(work / "runs") +
           "\nprintf 'orvex-connect Version: %s\\nArchitecture: linux/arm64\\n' " +
           testing::ShellQuote(version) + "\n";
  }
  std::string runs() const {
    // A missing file means that no build was started, and reads as empty text.
    return std::filesystem::exists(work / "runs") ? ReadFile(work / "runs") : "";
  }

  // The first line RunUpdate prints once the key is accepted. It names the version as requested,
  // so it says "latest" and not the number in the manifest.
  std::string downloading(std::string_view version) const {
    return "Downloading version " + std::string(version) + " for architecture " +
           std::string(Architecture) + "...\n";
  }

  static constexpr std::string_view kInstalled = "installed build";

  TempDir installDir;
  // Must be declared before newBuild, whose initializer puts a path from this directory into the
  // script; members are initialized in the order of declaration.
  TempDir work;
  HttpServer server;
  std::mutex mu;
  std::map<std::string, Serve> routes;
  FakePrograms fakes;
  SigningKey key;
  UpdateSetup setup;
  std::ostringstream out;
  const std::string newBuild = buildReporting("v1.4.0");
};

TEST(Update, ReplacesExecutableWithVerifiedBuildAndRestarts) {
  UpdateFixture fixture;
  fixture.publish("latest", fixture.newBuild, "v1.4.0");
  // What an interrupted update left: a link to a file elsewhere, which must stay as it is.
  const std::string elsewhere = fixture.work / "elsewhere";
  WriteFile(elsewhere, "not ours");
  // Opening this path for writing in the ordinary way would follow the link and overwrite the
  // other file. The checks below expect that file unchanged and the link gone.
  std::filesystem::create_symlink(elsewhere, fixture.setup.temporaryPath);

  EXPECT_TRUE(RunUpdate("latest", fixture.setup, fixture.out));

  EXPECT_EQ(fixture.out.str(), fixture.downloading("latest") +
                                   "Update successful. Restarting service...\n"
                                   "Service restarted successfully.\n");
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), fixture.newBuild);
  EXPECT_EQ(ModeOf(fixture.setup.executablePath), 0755u);
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_EQ(ReadFile(elsewhere), "not ours");
  // The order matters: the build is requested last, after its manifest and signature have been
  // fetched.
  EXPECT_EQ(
      fixture.requestedPaths(),
      (std::vector<std::string>{fixture.path("latest", ".manifest"),
                                fixture.path("latest", ".manifest.sig"), fixture.path("latest")}));
  // The exact list also rules out a second restart or another systemctl command.
  EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{{"restart", "orvex-connect.service"}}));
  EXPECT_EQ(fixture.runs(), "version\n"); // the new build was started once, with "version"
}

TEST(Update, VersionGoesIntoTheUrlAndAnOlderBuildOnlyWhenNamed) {
  struct Case {
    std::string given;
    std::string used;
    std::string signedVersion;
  };
  // An empty version means "latest". The rule against older builds applies to "latest" alone, so
  // v1.0.0 is installed over v1.3.0 when it is named.
  const Case cases[] = {
      {"", "latest", "v2.0.0"},
      {"latest", "latest", std::string(kRunning)}, // the same version again
      {"v1.4.0", "v1.4.0", "v1.4.0"},
      {"v1.0.0", "v1.0.0", "v1.0.0"}, // older than the running one, but asked for by name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("version \"" + c.given + "\"");
    UpdateFixture fixture;
    const std::string build = fixture.buildReporting(c.signedVersion);
    fixture.publish(c.used, build, c.signedVersion);

    EXPECT_TRUE(RunUpdate(c.given, fixture.setup, fixture.out)) << fixture.out.str();

    // Cuts out the first line with its line feed. If nothing was printed, find gives npos, adding
    // 1 wraps to 0, and the empty result fails the comparison.
    EXPECT_EQ(fixture.out.str().substr(0, fixture.out.str().find('\n') + 1),
              fixture.downloading(c.used));
    EXPECT_EQ(fixture.requestedPaths().back(), fixture.path(c.used));
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), build);
  }
}

TEST(Update, WithoutAUsableKeyRefusesBeforeItAnnouncesADownload) {
  for (const char *key : {"", "not a key"}) {
    SCOPED_TRACE(key);
    UpdateFixture fixture;
    fixture.publish("latest", fixture.newBuild, "v1.4.0");
    // Set after publishing, so everything on the server is valid and the key is the only reason to
    // refuse.
    fixture.setup.publicKey = key;

    EXPECT_FALSE(RunUpdate("latest", fixture.setup, fixture.out));

    // An empty key and an undecodable one get different messages. Both start with "Update
    // refused", and no "Downloading" line comes before them.
    EXPECT_EQ(fixture.out.str(), *key == '\0' ? "Update refused: no update verification key is "
                                                "built into this program\n"
                                              : "Update refused: the update verification key is "
                                                "invalid\n");
    EXPECT_EQ(fixture.server.requestCount(), 0u);
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kInstalled);
  }
}

TEST(Update, FailedOrUnverifiedDownloadLeavesExecutableUntouched) {
  const SigningKey otherKey;
  const std::string build = UpdateFixture().newBuild;
  // Signed for v1.4.0, which is above the running v1.3.0, so the version check does not hide the
  // fault that a case sets up.
  const std::string manifest = ManifestFor("v1.4.0", build);
  constexpr std::size_t kCap = 256 * 1024;
  // Sends pieces of 64 KiB until the client hangs up and write fails. The first piece alone is
  // longer than the small script whose size was signed, so the limit is passed at once.
  const auto endless = [](httplib::Response &response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t, httplib::DataSink &sink) {
                                            const std::string piece(64 * 1024, 'x');
                                            return sink.write(piece.data(), piece.size());
                                          });
  };
  // "arrange" prepares the server and setup before the update runs. "buildFetched" tells whether
  // the fault shows only after the build has been requested; faults in the manifest or signature
  // must stop the update before that. An empty reason stands for the message with the temporary
  // path, which is known only once the fixture exists.
  struct Case {
    const char *name;
    std::string version;
    std::function<void(UpdateFixture &)> arrange;
    std::string reason;
    bool buildFetched;
  };
  const Case cases[] = {
      {"version not published", "latest", [](UpdateFixture &) {}, "exit status 22", false},
      {"signature not found", "latest",
       [&](UpdateFixture &f) { f.publish("latest", build, manifest, std::nullopt); },
       "signature download failed: exit status 22", false},
      {"signed by another key", "latest",
       [&](UpdateFixture &f) { f.publish("latest", build, manifest, otherKey.sign(manifest)); },
       "signature does not match the manifest", false},
      {"manifest changed after signing", "latest",
       [&](UpdateFixture &f) {
         // The manifest is well formed and the signature genuine, but the signature was made over
         // the v1.4.0 text while the server hands out v1.5.0.
         f.publish("latest", build, ManifestFor("v1.5.0", build), f.key.sign(manifest));
       },
       "signature does not match the manifest", false},
      {"malformed signature", "latest",
       [&](UpdateFixture &f) { f.publish("latest", build, manifest, "<html>Not Found</html>\n"); },
       "signature is malformed: not base64", false},
      {"signed manifest of another form", "latest",
       [&](UpdateFixture &f) {
         // The signature over this text is valid, so the update gets past verification and is
         // refused for the manifest's form.
         const std::string text = "version v1.4.0\n";
         f.publish("latest", build, text, f.key.sign(text));
       },
       "manifest is malformed: it does not start with \"orvex-connect-update 1\"", false},
      {"manifest for another architecture", "latest",
       [&](UpdateFixture &f) {
         // Size and digest are those of the real build; the architecture alone is wrong.
         const std::string text = ManifestText("v1.4.0", build.size(), Sha256Hex(build), "riscv64");
         f.publish("latest", build, text, f.key.sign(text));
       },
       "the signed build is for architecture riscv64, not " + std::string(Architecture), false},
      {"manifest for another version than asked", "v1.5.0",
       [&](UpdateFixture &f) { f.publish("v1.5.0", build, "v1.4.0"); },
       "the signed build is version v1.4.0, not v1.5.0", false},
      {"older build through latest", "latest",
       [&](UpdateFixture &f) { f.publish("latest", build, "v1.2.9"); },
       "the signed build is version v1.2.9, older than the running v1.3.0 (to go back to it, run "
       "'sudo orvex-connect update --version v1.2.9')",
       false},
      {"signed size over the cap", "latest",
       [&](UpdateFixture &f) {
         f.setup.maxBuildSize = kCap;
         // The cap is 256 * 1024 = 262144 bytes and the manifest claims 262145. The claim itself
         // is refused, so the build is not requested even though the file on the server is small.
         const std::string text = ManifestText("v1.4.0", kCap + 1, Sha256Hex(build));
         f.publish("latest", build, text, f.key.sign(text));
       },
       "the signed build is 262145 bytes, more than the largest accepted (262144 bytes)", false},
      {"build with another digest", "latest",
       [&](UpdateFixture &f) {
         std::string tampered = build;
         // Swaps the final line feed for '#', which keeps the length. The size check passes and
         // only the digest can tell the difference.
         tampered.back() = '#';
         f.publish("latest", tampered, manifest, f.key.sign(manifest));
       },
       "the downloaded file does not match the signed SHA-256", true},
      {"build shorter than signed", "latest",
       [&](UpdateFixture &f) {
         // Drops one byte, so the download ends at size - 1, and the message about the length
         // comes instead of the one about the digest.
         f.publish("latest", build.substr(1), manifest, f.key.sign(manifest));
       },
       "the download ended after " + std::to_string(build.size() - 1) + " of the signed " +
           std::to_string(build.size()) + " bytes",
       true},
      {"build that never ends", "latest",
       [&](UpdateFixture &f) {
         f.publish("latest", build, manifest, f.key.sign(manifest));
         f.serve(f.path("latest"), endless);
       },
       "the download is larger than " + std::to_string(build.size()) + " bytes", true},
      {"server that stalls", "latest",
       [&](UpdateFixture &f) {
         f.publish("latest", build, manifest, f.key.sign(manifest));
         // A limit of 300 ms keeps the test short, yet the expected message says 1 s: the limit is
         // reported in whole seconds, rounded up.
         f.setup.stallLimit = std::chrono::milliseconds(300);
         f.serve(f.path("latest"), [&f](httplib::Response &response) {
           response.set_chunked_content_provider(
               "application/octet-stream", [&f](std::size_t offset, httplib::DataSink &sink) {
                 // The first call sends the 10 bytes of the script's first line, so the transfer
                 // has begun. The next call has offset 10 and sends nothing more, which makes this
                 // a stall and not a failed connection.
                 if (offset == 0) {
                   return sink.write("#!/bin/sh\n", 10);
                 }
                 f.server.Hold(std::chrono::seconds(60)); // until the test ends
                 return false;
               });
         });
       },
       "the download stalled: nothing arrived for 1 s", true},
      {"temporary file cannot be created", "latest",
       [&](UpdateFixture &f) {
         f.publish("latest", build, "v1.4.0");
         // The parent directory does not exist, so opening the file fails. The case expects no
         // request for the build, which means the file is opened before the build is fetched.
         f.setup.temporaryPath = f.installDir / "missing-dir/orvex-connect.tmp";
       },
       "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    c.arrange(fixture);

    EXPECT_FALSE(RunUpdate(c.version, fixture.setup, fixture.out));

    const std::string reason =
        !c.reason.empty() ? c.reason
                          : "open " + fixture.setup.temporaryPath + ": no such file or directory";
    EXPECT_EQ(fixture.out.str(),
              fixture.downloading(c.version) + "Download failed: " + reason + "\n");
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kInstalled);
    EXPECT_EQ(ModeOf(fixture.setup.executablePath), 0755u);
    EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
    const auto paths = fixture.requestedPaths();
    // Counts exact matches with the build's path; the manifest and signature paths have suffixes
    // and are not counted.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), fixture.path(c.version)),
              c.buildFetched ? 1 : 0);
    EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
    EXPECT_EQ(fixture.runs(), ""); // nothing unverified was ever started
  }
}

TEST(Update, SignedBuildThatDoesNotStartOrReportsAnotherVersionIsRefused) {
  // Both members are functions of the fixture because scripts and messages can contain paths in
  // its temporary directories.
  struct Case {
    const char *name;
    std::function<std::string(const UpdateFixture &)> build;
    std::function<std::string(const UpdateFixture &)> reason;
  };
  const Case cases[] = {
      {"exits with 1",
       [](const UpdateFixture &f) { return f.buildReporting("v1.4.0") + "exit 1\n"; },
       [](const UpdateFixture &) { return "the downloaded build does not start: exit status 1"; }},
      {"not a program for this machine",
       [](const UpdateFixture &) {
         // The literal is split because 'E' is a hexadecimal digit and would otherwise be read as
         // part of the \x7f escape. The bytes start like an ELF file, but no usable header
         // follows.
         return "\x7f"
                "ELF for another processor";
       },
       [](const UpdateFixture &f) -> std::string {
         // Under user-mode emulation the emulator, not the kernel, turns the file down, with
         // a reason of its own: only the refusal is certain there.
         if (std::string_view(ORVEX_EXECUTABLE).ends_with("-emulated")) {
           return {};
         }
         return "the downloaded build does not start: fork/exec " + f.setup.temporaryPath +
                ": exec format error";
       }},
      {"killed by a signal", [](const UpdateFixture &) { return "#!/bin/sh\nkill -KILL $$\n"; },
       [](const UpdateFixture &) { return "the downloaded build does not start: signal: killed"; }},
      {"never answers", [](const UpdateFixture &) { return "#!/bin/sh\nsleep 600\n"; },
       [](const UpdateFixture &) {
         return "the downloaded build does not start: \"version\" did not finish within 1 s";
       }},
      {"reports another version than signed",
       [](const UpdateFixture &f) { return f.buildReporting("v1.2.2"); },
       [](const UpdateFixture &) {
         return "the downloaded build does not report version v1.4.0: \"version\" printed "
                "\"orvex-connect Version: v1.2.2\"";
       }},
      {"prints something else",
       [](const UpdateFixture &) { return "#!/bin/sh\necho 'Usage: tool [options]'\n"; },
       [](const UpdateFixture &) {
         return "the downloaded build does not report version v1.4.0: \"version\" printed "
                "\"Usage: tool [options]\"";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    // Keeps the script that sleeps for 600 seconds from holding up the test, and is the 1 s named
    // in the expected message.
    fixture.setup.startCheckLimit = std::chrono::seconds(1);
    // Size, digest and signature match the published build, so nothing but the start check can
    // refuse it.
    fixture.publish("latest", c.build(fixture), "v1.4.0");

    EXPECT_FALSE(RunUpdate("latest", fixture.setup, fixture.out));

    const std::string head = fixture.downloading("latest") + "Download failed: ";
    if (const std::string reason = c.reason(fixture); !reason.empty()) {
      EXPECT_EQ(fixture.out.str(), head + reason + "\n");
    } else {
      // rfind with position 0 matches only at the very start, so this checks the beginning of the
      // output and leaves the emulator's own wording open.
      EXPECT_EQ(fixture.out.str().rfind(head + "the downloaded build does not start: ", 0), 0u)
          << fixture.out.str();
    }
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kInstalled);
    EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
    EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
  }
}

TEST(Update, VersionCheckLeavesNoBackgroundChildRunning) {
  UpdateFixture fixture;
  const std::string pidFile = fixture.work / "sleeper";
  // The sleeper inherits the script's output and outlives the script, which prints a correct
  // version and exits at once. The update must neither wait 600 seconds for that output to close
  // nor leave the sleeper behind. $! is the sleeper's process id.
  const std::string build = "#!/bin/sh\nsleep 600 & echo $! > " + testing::ShellQuote(pidFile) +
                            "\necho 'orvex-connect Version: v1.4.0'\n";
  fixture.publish("latest", build, "v1.4.0");

  EXPECT_TRUE(RunUpdate("latest", fixture.setup, fixture.out)) << fixture.out.str();

  const pid_t sleeper = std::stoi(ReadFile(pidFile));
  // A killed process may take a moment to disappear, so its end is waited for and not checked just
  // once.
  EXPECT_TRUE(orvex::testing::WaitFor([&] { return orvex::testing::ProcessGone(sleeper); }));
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), build);
}

TEST(Update, FailedReplacementRemovesTemporaryFile) {
  UpdateFixture fixture;
  fixture.publish("latest", fixture.newBuild, "v1.4.0");
  // A non-empty directory where the executable should be cannot be replaced by a file.
  std::filesystem::remove(fixture.setup.executablePath);
  std::filesystem::create_directories(fixture.setup.executablePath + "/keep");

  EXPECT_FALSE(RunUpdate("latest", fixture.setup, fixture.out));

  // The build passes every earlier check, so the message speaks of replacing the binary and not of
  // a failed download.
  EXPECT_EQ(fixture.out.str(), fixture.downloading("latest") + "Failed to replace binary: rename " +
                                   fixture.setup.temporaryPath + " " +
                                   fixture.setup.executablePath + ": is a directory\n");
  // The one remaining entry is the directory made above; the temporary file is gone.
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
}

TEST(Update, FailedRestartKeepsNewBuildAndTellsOperator) {
  UpdateFixture fixture;
  fixture.publish("latest", fixture.newBuild, "v1.4.0");
  fixture.fakes.add("systemctl", {.out = "", .err = "Unit not found.\n", .exitCode = 5});

  // The new build is in place: a warning, not a failure.
  EXPECT_TRUE(RunUpdate("latest", fixture.setup, fixture.out));

  // The exit status reaches the operator, while the text systemctl wrote to its error output does
  // not appear.
  EXPECT_EQ(fixture.out.str(), fixture.downloading("latest") +
                                   "Update successful. Restarting service...\n"
                                   "Warning: service restart failed: exit status 5\n"
                                   "Please restart manually with 'sudo orvex-connect restart'.\n");
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), fixture.newBuild);
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
}

} // namespace
} // namespace orvex
