/*
 * Checks the text-only steps of an update: the signature over the manifest, the manifest's form,
 * the download address, the ordering of versions and the version line a build prints. The tests
 * hand strings straight to these functions and need no server, file or process. VerifySignature
 * and ParseManifest get a good input and then variants of it, and the expected message shows which
 * check refused. Those messages are compared in full, so rewording one in the implementation
 * requires the same change here.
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
using orvex::testing::ManifestFor;
using orvex::testing::ManifestText;
using orvex::testing::Sha256Hex;
using orvex::testing::SigningKey;
using namespace std::string_literals;

TEST(VerifySignature, AcceptsOnlyAValidSignatureOfTheExactManifest) {
  const SigningKey key;
  const SigningKey otherKey;
  const std::string manifest = ManifestFor("v1.4.0", "build");
  const std::string good = Base64(key.signRaw(manifest));
  std::string unpadded = good;
  // A 64-byte signature encodes to 88 characters, the last two being '='. Without them 86 are
  // left, and the decoder must refuse these instead of filling in the padding.
  unpadded.erase(std::remove(unpadded.begin(), unpadded.end(), '='), unpadded.end());
  std::string split = good;
  // Position 40 is a multiple of four, so both halves are still whole base64 groups and only the
  // line break makes this text invalid.
  split.insert(40, "\n");

  struct Case {
    const char *name;
    std::string message;
    std::string signature;
    std::string publicKey;
    std::string error; // empty: verifies
  };
  // Line ends are tolerated after the signature and after the key, but not inside the signature.
  // The 63-byte signature and the 31-byte key are correct base64, so they get past decoding and
  // reach the length checks.
  const Case cases[] = {
      {"valid", manifest, good, key.publicKey(), ""},
      {"valid with line end", manifest, good + "\n", key.publicKey(), ""},
      {"valid with CRLF", manifest, good + "\r\n", key.publicKey(), ""},
      {"key with line end", manifest, good, key.publicKey() + "\n", ""},
      {"other key", manifest, good, otherKey.publicKey(), "signature does not match the manifest"},
      {"tampered manifest", manifest + "!", good, key.publicKey(),
       "signature does not match the manifest"},
      {"truncated manifest", manifest.substr(1), good, key.publicKey(),
       "signature does not match the manifest"},
      {"not base64", manifest, "this is not base64 at all!!", key.publicKey(),
       "signature is malformed: not base64"},
      {"missing padding", manifest, unpadded, key.publicKey(),
       "signature is malformed: not base64"},
      {"line break inside", manifest, split, key.publicKey(), "signature is malformed: not base64"},
      {"too short", manifest, Base64(key.signRaw(manifest).substr(0, 63)), key.publicKey(),
       "signature is malformed: 63 bytes instead of 64"},
      {"empty", manifest, "", key.publicKey(), "signature is malformed: 0 bytes instead of 64"},
      {"no key", manifest, good, "", "no update verification key is built into this program"},
      {"key of wrong length", manifest, good, Base64(std::string(31, 'k')),
       "the update verification key is invalid"},
      {"key not base64", manifest, good, "not a key", "the update verification key is invalid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Status verified = VerifySignature(c.message, c.signature, c.publicKey);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().message();
    } else {
      // A bad input that verifies ends the test here, because error() below needs a failed result.
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

TEST(ParseManifest, AcceptsOnlyTheExactForm) {
  const std::string digest(64, 'a');
  const std::string good = ManifestText("v1.4.0", 7340032, digest, "arm64");
  const auto parsed = ParseManifest(good);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->version, "v1.4.0");
  EXPECT_EQ(parsed->architecture, "arm64");
  EXPECT_EQ(parsed->size, 7340032u);
  EXPECT_EQ(parsed->sha256, digest);

  // Changes the first occurrence only, so replacing the line feed alters just the first line. If
  // the searched text is missing, find gives npos and replace throws std::out_of_range, so an
  // entry cannot quietly test the unchanged good manifest.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string text, error;
  } refused[] = {
      {good.substr(0, good.size() - 1), "manifest is malformed: 4 complete lines instead of 5"},
      {"", "manifest is malformed: 0 complete lines instead of 5"},
      {good + "extra\n", "manifest is malformed: text after the fifth line"},
      {replaced("update 1", "update 2"),
       "manifest is malformed: it does not start with \"orvex-connect-update 1\""},
      {replaced("\n", "\r\n"),
       "manifest is malformed: it does not start with \"orvex-connect-update 1\""},
      {replaced("version ", "version  "),
       "manifest is malformed: version is not vMAJOR.MINOR.PATCH"},
      {replaced("v1.4.0", "1.4.0"), "manifest is malformed: version is not vMAJOR.MINOR.PATCH"},
      {replaced("v1.4.0", "v1.04.0"), "manifest is malformed: version is not vMAJOR.MINOR.PATCH"},
      {replaced("v1.4.0", "v1.4.0-rc1"),
       "manifest is malformed: version is not vMAJOR.MINOR.PATCH"},
      {replaced("architecture arm64\nsize", "size"),
       "manifest is malformed: line 3 is not \"architecture ...\""},
      {replaced("size 7340032", "size 07340032"),
       "manifest is malformed: size is not a decimal number"},
      {replaced("size 7340032", "size -1"), "manifest is malformed: size is not a decimal number"},
      {replaced("size 7340032", "size 99999999999999999999"),
       "manifest is malformed: size is not a decimal number"},
      {replaced(digest, std::string(64, 'A')),
       "manifest is malformed: sha256 is not 64 lower-case hexadecimal digits"},
      {replaced(digest, std::string(63, 'a')),
       "manifest is malformed: sha256 is not 64 lower-case hexadecimal digits"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.text);
    const auto result = ParseManifest(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(DownloadURL, JoinsBaseVersionAndArchitecture) {
  EXPECT_EQ(DownloadURL("https://packages.test/base", "v1.2.3", "arm64"),
            "https://packages.test/base/v1.2.3/orvex-connect-arm64");
}

TEST(ParseSemanticVersion, ComparesNumberByNumber) {
  // value() throws for a refused text, so a valid version that stops parsing fails the test
  // instead of being compared.
  const auto v = [](std::string_view text) { return ParseSemanticVersion(text).value(); };
  // As text, "v1.2.10" would sort before "v1.2.3" because '1' is below '3'; as numbers, 10 is
  // above 3.
  EXPECT_LT(v("v1.2.3"), v("v1.2.10"));
  EXPECT_LT(v("v1.9.9"), v("v1.10.0"));
  EXPECT_LT(v("v0.99.99"), v("v1.0.0"));
  EXPECT_EQ(v("v2.0.0"), v("v2.0.0"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds, so a number that large has
  // to be refused and must not wrap to 0.
  for (const char *text : {"", "v", "1.2.3", "v1.2", "v1.2.3.4", "v1..3", "v01.2.3", "v1.2.x",
                           "v1.2.3 ", "v4294967296.0.0", "latest"}) {
    EXPECT_FALSE(ParseSemanticVersion(text)) << text;
  }
}

TEST(CheckReportedVersion, FirstLineMustNameTheVersion) {
  // A named version must match to the end of the line: v1.2.30 begins with v1.2.3 and is still
  // refused. "latest" accepts whichever version is printed, but not an empty one.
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
  // The message quotes at most 80 characters of the output: of these 500, the first 80 remain,
  // followed by dots.
  const Status longLine = CheckReportedVersion(std::string(500, 'x'), "latest");
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().message(), "the downloaded build does not report a version: "
                                        "\"version\" printed \"" +
                                            std::string(80, 'x') + "...\"");
}

} // namespace
} // namespace orvex
