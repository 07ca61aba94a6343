/*
 * Tests the signature check and the self-update built on it, with keys generated on the spot and
 * real files in temporary directories. SigningKey plays the publisher, making signatures that
 * VerifyBuildSignature must accept or refuse. UpdateFixture joins such a key with an install
 * directory, a package server directory and fake curl and systemctl programs. A test publishes a
 * build, may alter the setup, calls RunUpdate and then reads the output text, the installed file,
 * the directory listing and the logged calls.
 */
#include "internal/update.hpp"
#include "support/fake_programs.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace orvex {
namespace {

using orvex::testing::FakePrograms;
using orvex::testing::ModeOf;
using orvex::testing::ReadFile;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using Calls = std::vector<std::vector<std::string>>;
using namespace std::string_literals;

constexpr std::string_view kBaseUrl =
    "https://packages.test/api/packages/harbel/generic/dunmark-orvex-connect";

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a
  // terminating NUL. A 32-byte key needs 4 * ((32 + 2) / 3) + 1 = 45 characters; the returned
  // length, 44, leaves out the NUL, so the resize drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                     reinterpret_cast<const unsigned char *>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// An Ed25519 key pair made for one test.
class SigningKey {
public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    // EVP_PKEY_Q_keygen reports failure with a null pointer. Throwing here means that a
    // constructed SigningKey has a key, so the other methods do not check for one.
    if (key_ == nullptr) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
  }

  // Base64 of the raw public key, the form the program has built in.
  std::string publicKey() const {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char *>(raw.data()), &length);
    return Base64(raw.substr(0, length));
  }

  // The raw 64-byte signature of `message`.
  std::string signRaw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it. The whole message also has to go into one EVP_DigestSign call, not a
    // series of updates.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                   reinterpret_cast<const unsigned char *>(message.data()), message.size());
    signature.resize(length);
    return signature;
  }

  // The published signature file's text: base64 and a line end.
  std::string sign(std::string_view message) const { return Base64(signRaw(message)) + "\n"; }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

TEST(VerifyBuildSignature, AcceptsOnlyAValidSignatureOfTheExactBuild) {
  const SigningKey key;
  const SigningKey otherKey;
  // The literal is split after \x7f because the E that follows is a hex digit and would join the
  // escape. The s suffix covers the joined literal and keeps its full length, so the bytes after
  // the embedded zero are signed and checked too.
  const std::string build = "\x7f"
                            "ELF build bytes\0with a zero"s;
  const std::string good = Base64(key.signRaw(build));
  std::string unpadded = good;
  // A 64-byte signature encodes to 88 characters ending in two '=', as one byte is left over after
  // 21 groups of three. Erasing them leaves 86, which is not a multiple of four.
  unpadded.erase(std::remove(unpadded.begin(), unpadded.end(), '='), unpadded.end());
  std::string split = good;
  split.insert(40, "\n");

  struct Case {
    const char *name;
    std::string build;
    std::string signature;
    std::string publicKey;
    std::string error; // empty: verifies
  };
  // Cutting the signature to 63 bytes before encoding gives 84 valid base64 characters with no
  // padding, so the length message is expected rather than the base64 one. The 31-byte key
  // likewise decodes but has the wrong size. A line end is accepted after the signature or the
  // key, but not inside the signature.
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
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

TEST(DownloadURL, JoinsBaseVersionAndArchitecture) {
  EXPECT_EQ(DownloadURL(kBaseUrl, "v1.2.3", "arm64"),
            std::string(kBaseUrl) + "/v1.2.3/orvex-connect-arm64");
}

// A package server (files served by a stand-in curl), an installed executable in a
// temporary directory and a stand-in systemctl.
struct UpdateFixture {
  // Installs an old build with mode 0755 and points setup at the fake programs, so that RunUpdate
  // is given neither the real curl nor the real systemctl. Tests may change setup or replace a
  // fake afterwards, but before they run the update.
  UpdateFixture() {
    fakes.addCurl(server.path());
    fakes.add("systemctl", {.out = "restarted\n", .err = "", .exitCode = 0});
    setup.executablePath = installDir / "orvex-connect";
    setup.temporaryPath = installDir / "orvex-connect.tmp";
    setup.packageBaseUrl = kBaseUrl;
    setup.publicKey = key.publicKey();
    setup.curl = fakes.path("curl");
    setup.systemctl = fakes.path("systemctl");
    WriteFile(setup.executablePath, kInstalled, 0755);
  }

  // Puts a build (and, unless nullopt, its signature file) on the server.
  void publish(std::string_view version, std::string_view build,
               std::optional<std::string> signature) const {
    // The path below server mirrors what url() puts after the base URL: a version directory, then
    // a file name ending in the architecture. The two must change together or downloads will miss
    // the published files.
    const std::string dir = server / version;
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/orvex-connect-" + std::string(Architecture);
    WriteFile(file, build);
    if (signature) {
      WriteFile(file + ".sig", *signature);
    }
  }

  std::vector<std::string> installDirEntries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(installDir.path())) {
      names.push_back(entry.path().filename());
    }
    // directory_iterator promises no order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string url(std::string_view version) const {
    return std::string(kBaseUrl) + "/" + std::string(version) + "/orvex-connect-" +
           std::string(Architecture);
  }

  static constexpr std::string_view kInstalled = "installed build";
  static constexpr std::string_view kNewBuild = "new build \x01\x02\x03";

  TempDir installDir;
  TempDir server;
  FakePrograms fakes;
  SigningKey key;
  UpdateSetup setup;
  std::ostringstream out;
};

TEST(Update, ReplacesExecutableWithVerifiedBuildAndRestarts) {
  UpdateFixture fixture;
  fixture.publish("latest", UpdateFixture::kNewBuild, fixture.key.sign(UpdateFixture::kNewBuild));

  RunUpdate("latest", fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                   std::string(Architecture) +
                                   "...\n"
                                   "Update successful. Restarting service...\n"
                                   "Service restarted successfully.\n");
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kNewBuild);
  EXPECT_EQ(ModeOf(fixture.setup.executablePath), 0755u);
  // The single entry shows that neither the temporary build nor its .sig file is left behind.
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
  const std::string tmp = fixture.setup.temporaryPath;
  const std::string url = fixture.url("latest");
  // The order counts as well: the build is fetched first, then its signature, each to its own
  // temporary name.
  EXPECT_EQ(fixture.fakes.calls("curl"),
            (Calls{{"--fail", "--show-error", "-L", "-o", tmp, url},
                   {"--fail", "--show-error", "-L", "-o", tmp + ".sig", url + ".sig"}}));
  EXPECT_EQ(fixture.fakes.calls("systemctl"), (Calls{{"restart", "orvex-connect.service"}}));
}

// given is what the caller passes, and used is what must appear in both the message and the URL.
// They differ only in the first case, where latest takes the place of a version that was not
// named.
TEST(Update, VersionGoesIntoTheUrlUnchanged) {
  struct Case {
    std::string given;
    std::string used;
  };
  for (const Case &c : {Case{"", "latest"}, Case{"v1.2.3", "v1.2.3"}, Case{"latest", "latest"}}) {
    SCOPED_TRACE("version \"" + c.given + "\"");
    UpdateFixture fixture;
    fixture.publish(c.used, UpdateFixture::kNewBuild, fixture.key.sign(UpdateFixture::kNewBuild));

    RunUpdate(c.given, fixture.setup, fixture.out);

    EXPECT_EQ(fixture.out.str().substr(0, fixture.out.str().find('\n')),
              "Downloading version " + c.used + " for architecture " + std::string(Architecture) +
                  "...");
    const Calls calls = fixture.fakes.calls("curl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].back(), fixture.url(c.used));
    EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kNewBuild);
  }
}

// Failed downloads and failed signature checks end alike: a "Download failed" line with the
// reason, the old executable with its mode intact, no temporary files and no restart.
TEST(Update, FailedOrUnverifiedDownloadLeavesExecutableUntouched) {
  const SigningKey otherKey;
  const std::string build(UpdateFixture::kNewBuild);
  // arrange prepares a fresh fixture before the run. curlCalls tells how far the run got: 0 when
  // the key is missing, which is noticed before any download; 1 when the build cannot be fetched
  // or stored; 2 when the signature download was at least tried.
  struct Case {
    const char *name;
    std::function<void(UpdateFixture &)> arrange;
    std::string reason;
    std::size_t curlCalls;
  };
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
         f.setup.publicKey = "";
       },
       "no update verification key is built into this program", 0},
      {"temporary file cannot be created",
       [&](UpdateFixture &f) {
         f.publish("latest", build, f.key.sign(build));
         // curl does not create the missing directory, so it cannot write its output: 23 is its
         // exit status for a write error, as 22 is for an HTTP error under --fail.
         f.setup.temporaryPath = f.installDir / "missing-dir/orvex-connect.tmp";
       },
       "exit status 23", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture fixture;
    c.arrange(fixture);

    RunUpdate("latest", fixture.setup, fixture.out);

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
  }
}

// rename refuses to put a regular file over a directory, so this run fails only after the download
// and the signature check have succeeded.
TEST(Update, FailedReplacementRemovesTemporaryFile) {
  UpdateFixture fixture;
  fixture.publish("latest", UpdateFixture::kNewBuild, fixture.key.sign(UpdateFixture::kNewBuild));
  // A non-empty directory where the executable should be cannot be replaced by a file.
  std::filesystem::remove(fixture.setup.executablePath);
  std::filesystem::create_directories(fixture.setup.executablePath + "/keep");

  RunUpdate("latest", fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                   std::string(Architecture) +
                                   "...\n"
                                   "Failed to replace binary: rename " +
                                   fixture.setup.temporaryPath + " " +
                                   fixture.setup.executablePath + ": is a directory\n");
  // The one name left is the directory made above; the temporary build and its signature are gone.
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
  EXPECT_TRUE(fixture.fakes.calls("systemctl").empty());
}

TEST(Update, FailedRestartKeepsNewBuildAndTellsOperator) {
  UpdateFixture fixture;
  fixture.publish("latest", UpdateFixture::kNewBuild, fixture.key.sign(UpdateFixture::kNewBuild));
  // Takes the place of the fixture's succeeding systemctl. Its exit status shows up in the
  // expected output, its error text does not.
  fixture.fakes.add("systemctl", {.out = "", .err = "Unit not found.\n", .exitCode = 5});

  RunUpdate("latest", fixture.setup, fixture.out);

  EXPECT_EQ(fixture.out.str(), "Downloading version latest for architecture " +
                                   std::string(Architecture) +
                                   "...\n"
                                   "Update successful. Restarting service...\n"
                                   "Warning: service restart failed: exit status 5\n"
                                   "Please restart manually with 'sudo orvex-connect restart'.\n");
  // A failed restart does not bring the old build back.
  EXPECT_EQ(ReadFile(fixture.setup.executablePath), UpdateFixture::kNewBuild);
  EXPECT_EQ(fixture.installDirEntries(), std::vector<std::string>{"orvex-connect"});
}

} // namespace
} // namespace orvex
