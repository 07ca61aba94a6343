/*
 * Tests the way from config text to usable settings, stage by stage: normalizeBaseURL cuts an
 * address down to scheme, host and port, decodeConfig turns JSON into a Config, LoadConfig does
 * both for a file, and ValidateConfig checks the fields and creates the directories. Except in the
 * decodeConfig table, expected messages are compared whole, so a change of wording breaks these
 * tests. Tests that touch the disk work inside a TempDir.
 */
#include "internal/validate.hpp"
#include "support/testing.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvex {
namespace {

using testing::TempDir;

// The scheme is lower-cased while the host keeps its spelling, so HTTPS and Server come out as
// https and Server. Outer spaces, user and password, path, query and fragment are dropped, and an
// escaped zone such as %25eth0 stays escaped.
TEST(NormalizeBaseURL, KeepsSchemeHostAndPortOnly) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"http://server/", "http://server"},
      {"http://server:8080/path", "http://server:8080"},
      {"http://user:pw@server:8080/path", "http://server:8080"},
      {" HTTPS://Server:8443/api/v1?x=1#top ", "https://Server:8443"},
      {"https://server?x", "https://server"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]"},
      {"hTTp://10.0.0.1", "http://10.0.0.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const auto url = normalizeBaseURL(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.out);
  }
}

// Messages that begin with "parse" quote an input that could not be split up; the others concern
// one that could. server:8080 splits with server as its scheme, hence the scheme message, while
// :8080 has nothing before the colon and fails to parse.
TEST(NormalizeBaseURL, RejectsUnusableAddresses) {
  const struct {
    const char *in, *message;
  } cases[] = {
      {"server:8080", "scheme must be http or https"},
      {"ftp://server", "scheme must be http or https"},
      {"//server", "scheme must be http or https"},
      {"", "scheme must be http or https"},
      {"-", "scheme must be http or https"},
      {"http://", "host is missing"},
      {"http:/path", "host is missing"},
      {"http://user@:80/", "host is missing"},
      {":8080", "parse \":8080\": missing protocol scheme"},
      {"http://server:80x", "parse \"http://server:80x\": invalid port \":80x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const auto url = normalizeBaseURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.message);
  }
}

// Expected values are in the order api_key, api_url, pdf_dir, json_dir, quarantine_dir. A value of
// the wrong type does not stop decoding: the other fields are still set, and the first mismatch is
// the one reported, "number" for 42 despite the later true. Broken syntax gives an empty Config,
// even when api_key came before the stray x.
TEST(DecodeConfig, FollowsTheFileRules) {
  const struct {
    const char *name, *content;
    Config expected;
    const char *error; // substring, or nullptr for success
  } cases[] = {
      {"keys in any case, last wins",
       R"({"API_URL": "http://a", "api_url": "http://b", "Json_Dir": "/j", "comment": 1})",
       {"", "http://b", "", "/j", ""},
       nullptr},
      {"null leaves the field empty",
       R"({"api_key": null, "pdf_dir": "/p"})",
       {"", "", "/p", "", ""},
       nullptr},
      {"wrong type: other fields still set",
       R"({"api_key": 42, "api_url": "http://x", "pdf_dir": "/p", "json_dir": "/j", "quarantine_dir": "/q", "api_key": true})",
       {"", "http://x", "/p", "/j", "/q"},
       "number"},
      {"top-level null", "null", {}, nullptr},
      {"top-level array", "[1]", {}, "array"},
      {"top-level string", "\"x\"", {}, "string"},
      {"trailing content", R"({"api_key": "k"} x)", {}, "after top-level value"},
      {"empty", "", {}, "unexpected end"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedConfig loaded = decodeConfig(c.content);
    EXPECT_EQ(loaded.config, c.expected);
    if (c.error == nullptr) {
      EXPECT_FALSE(loaded.error) << loaded.error->message();
    } else {
      ASSERT_TRUE(loaded.error);
      EXPECT_NE(loaded.error->message().find(c.error), std::string::npos)
          << loaded.error->message();
    }
  }
}

TEST(LoadConfig, NormalisesTheUrlAndReportsWhatFails) {
  TempDir dir;
  const std::string path = dir / "config.json";

  const LoadedConfig missing = LoadConfig(path);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "open " + path + ": no such file or directory");

  testing::WriteFile(path, R"({"API_URL": " HTTPS://Server:8443/api/v1?x=1#top "})");
  const LoadedConfig loaded = LoadConfig(path);
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.config.ApiUrl, "https://Server:8443");

  // decodeConfig accepts a top-level null without an error, so the failure here comes from the URL
  // that was never set.
  testing::WriteFile(path, "null");
  const LoadedConfig nothing = LoadConfig(path);
  ASSERT_TRUE(nothing.error);
  EXPECT_EQ(nothing.error->message(), "api_url is invalid: scheme must be http or https");

  testing::WriteFile(path, R"({"api_url": "server:8080", "api_key": "k"})");
  const LoadedConfig unusable = LoadConfig(path);
  ASSERT_TRUE(unusable.error);
  EXPECT_EQ(unusable.config.ApiUrl, "server:8080"); // kept as read
  EXPECT_EQ(unusable.config.ApiKey, "k");
}

class ValidateConfigTest : public ::testing::Test {
protected:
  Config valid() const {
    return {"key", "https://server", dir / "pdf", dir / "json", dir / "quarantine"};
  }
  TempDir dir;
};

TEST_F(ValidateConfigTest, ValidConfigCreatesDirectoriesWithoutLeavingProbes) {
  ASSERT_TRUE(ValidateConfig(valid()));
  for (const char *name : {"pdf", "json", "quarantine"}) {
    SCOPED_TRACE(name);
    // 0022 clears no bit of 0755, so plain 0755 is expected. Masking with 0777 ignores special
    // bits such as setgid.
    EXPECT_EQ(testing::ModeOf(dir / name) & 0777, 0755u & ~0022u);
    DIR *listing = ::opendir((dir / name).c_str());
    ASSERT_NE(listing, nullptr);
    int entries = 0;
    while (const dirent *entry = ::readdir(listing)) {
      // Adds 1 for each name other than . and .., so a probe file left by the write check would be
      // counted.
      entries += std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..";
    }
    ::closedir(listing);
    EXPECT_EQ(entries, 0);
  }
}

TEST_F(ValidateConfigTest, ReportsEveryProblemInOrder) {
  const auto message = [](Config config) {
    const Status status = ValidateConfig(std::move(config));
    return status ? std::string("valid") : status.error().message();
  };
  // Five empty fields give only three problems: an empty pdf_dir or quarantine_dir is not
  // reported.
  EXPECT_EQ(message({}), "invalid configuration: api_key must not be empty; api_url must not be "
                         "empty; json_dir must not be empty");

  Config config = valid();
  config.ApiKey = " \t";
  config.ApiUrl = "ftp://x";
  EXPECT_EQ(message(config), "invalid configuration: api_key must not be empty; api_url is "
                             "invalid: scheme must be http or https");

  // Paths are compared after cleaning, not as typed: in/ and x/../in both come to in, although x
  // was never created. The case after this one differs only in letter case and counts as two
  // directories.
  config = valid();
  config.PdfDir = dir / "in/";
  config.JsonDir = dir / "x/../in";
  EXPECT_EQ(message(config),
            "invalid configuration: pdf_dir and json_dir must be different directories");

  config = valid();
  config.PdfDir = dir / "in";
  config.JsonDir = dir / "In";
  EXPECT_EQ(message(config), "valid");

  config = valid();
  config.QuarantineDir = config.PdfDir + "/";
  EXPECT_EQ(message(config),
            "invalid configuration: quarantine_dir must not be the same as pdf_dir or json_dir");
}

TEST_F(ValidateConfigTest, QuarantineComparedWithEmptyJsonDirAsDot) {
  Config config{"key", "https://server", "", "", "."};
  EXPECT_EQ(ValidateConfig(config).error().message(),
            "invalid configuration: json_dir must not be empty; quarantine_dir must not be the "
            "same as pdf_dir or json_dir");
}

TEST_F(ValidateConfigTest, UnwritableDirectoriesAreReported) {
  // A regular file where a directory should be fails for root too.
  testing::WriteFile(dir / "file", "x");
  Config config = valid();
  config.JsonDir = dir / "file";
  // Creating file/sub needs file to be a directory first, so both messages name file. pdf_dir is
  // reported before json_dir whatever order they were assigned in.
  config.PdfDir = dir / "file/sub";
  const Status status = ValidateConfig(config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "invalid configuration: pdf_dir is not writable: directory could not be "
            "created/found: mkdir " +
                dir / "file" +
                ": not a directory; json_dir is not "
                "writable: directory could not be created/found: mkdir " +
                dir / "file" + ": not a directory");
}

TEST(ValidateWritableDir, CreatesMissingParentsAndKeepsErrnoInspectable) {
  TempDir dir;
  ASSERT_TRUE(validateWritableDir(dir / "a/b/c"));
  EXPECT_TRUE(testing::Exists(dir / "a/b/c"));
  testing::WriteFile(dir / "f", "");
  const Status status = validateWritableDir(dir / "f");
  ASSERT_FALSE(status);
  // The error has to carry the errno behind its text, so that a caller can tell causes apart
  // without matching messages.
  EXPECT_EQ(errnoOf(status.error()), ENOTDIR);
}

} // namespace
} // namespace orvex
