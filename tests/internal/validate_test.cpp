#include "internal/validate.hpp"
#include "support/testing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex {
namespace {

using testing::TempDir;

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
      {"https://b\u00fccher.example/", "https://b\u00fccher.example"},
      {"http://server:1", "http://server:1"},
      {"http://server:65535/", "http://server:65535"},
      {"http://server:0080", "http://server:0080"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const auto url = normalizeBaseURL(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.out);
  }
}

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
      {"http://server:80x", "parse \"http://server:80x\": invalid port after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port after host"},
      // Found by fuzzing: a host ending in Unicode white space lost it on the next reading,
      // so the normalised address did not normalise to itself.
      {"http://host\u0085/", "parse \"http://host\u0085/\": invalid character in host name"},
      {"http://host\u00a0:80", "parse \"http://host\u00a0:80\": invalid character in host name"},
      {"http://ho\x98st", "parse \"http://ho\x98st\": invalid character in host name"},
      {"http://server:0", "port must be between 1 and 65535"},
      {"http://server:000", "port must be between 1 and 65535"},
      {"http://server:65536", "port must be between 1 and 65535"},
      {"http://server:99999/", "port must be between 1 and 65535"},
      {"http://server:18446744073709551617", "port must be between 1 and 65535"},
      {"http://[::1]:0/", "port must be between 1 and 65535"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const auto url = normalizeBaseURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.message);
  }
}

TEST(NormalizeBaseURL, ErrorsNeverShowAPassword) {
  const struct {
    const char *in, *message;
  } cases[] = {
      {"https://op:hunter2@server:80x/api",
       "parse \"https://op:***@server:80x/api\": invalid port after host"},
      {" https://op:hunter2@[::1/ ", "parse \"https://op:***@[::1/\": missing ']' in host"},
      {"https://op:hunter2@bad host", "parse \"https://op:***@bad host\": invalid character in "
                                      "host name"},
      {"https://op:hunter2\n@server", "parse \"https://op:***@server\": invalid control "
                                      "character in URL"},
      // A "#" in the password ends the authority for the parser: what is left looks like a port.
      {"https://op:hun#ter2@server", "parse \"https://op:***@server\": invalid port after host"},
      {"://op:hunter2@server", "parse \"://op:***@server\": missing protocol scheme"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const auto url = normalizeBaseURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.message);
  }
}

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

TEST(LoadConfig, RefusesWhatIsNotUtf8TextInARegularFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const std::string valid = R"({"api_key": "k", "api_url": "http://s", "json_dir": "/j"})";
  const struct {
    const char *name;
    std::string content;
    std::string error; // after the path; empty when the file loads
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + valid,
       " begins with a UTF-8 byte-order mark; save it without one"},
      {"Latin-1 letter in a path", "{\"api_url\": \"http://s\", \"json_dir\": \"/in/caf\xe9\"}",
       " is not valid UTF-8: invalid byte '\\xe9' at offset 44"},
      {"overlong slash", "{\"json_dir\": \"\xC0\xAF\"}",
       " is not valid UTF-8: invalid byte '\\xc0' at offset 14"},
      {"sequence cut at the end", valid + "\xE2\x80",
       " is not valid UTF-8: invalid byte '\\xe2' at offset 57"},
      {"lone high surrogate", R"({"api_url": "http://s", "json_dir": "/in/\ud83d"})",
       " is not valid UTF-8: lone surrogate escape '\\ud83d' at offset 41"},
      {"lone low surrogate", R"({"json_dir": "/\uDC80", "api_url": "http://s"})",
       " is not valid UTF-8: lone surrogate escape '\\uDC80' at offset 15"},
      {"high surrogate before another escape", R"({"json_dir": "\ud83d\u0041"})",
       " is not valid UTF-8: lone surrogate escape '\\ud83d' at offset 14"},
      {"surrogate pair", R"({"api_url": "http://s", "json_dir": "/in/\ud83d\ude92"})", ""},
      {"escaped backslash before u", R"({"api_url": "http://s", "json_dir": "/in/\\ud83d"})", ""},
      {"byte-order mark later in a value",
       "{\"api_url\": \"http://s\", \"json_dir\": "
       "\"/in/\xEF\xBB\xBF\"}",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(path, c.content);
    const LoadedConfig loaded = LoadConfig(path);
    if (c.error.empty()) {
      EXPECT_FALSE(loaded.error) << loaded.error->message();
    } else {
      ASSERT_TRUE(loaded.error);
      EXPECT_EQ(loaded.error->message(), path + c.error);
      EXPECT_EQ(loaded.config, Config{}); // never a replaced character in a field
    }
  }
}

TEST(LoadConfig, ReadsOnlyARegularFileAndFollowsALinkToOne) {
  TempDir dir;
  testing::WriteFile(dir / "real.json", R"({"api_url": "http://server:8080/x"})");
  std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
  const LoadedConfig linked = LoadConfig(dir / "link.json");
  EXPECT_FALSE(linked.error) << linked.error->message();
  EXPECT_EQ(linked.config.ApiUrl, "http://server:8080");

  std::filesystem::create_directory(dir / "dir.json");
  std::filesystem::create_symlink("/dev/null", dir / "device.json");
  const struct {
    std::string path, error;
  } cases[] = {
      {dir / "dir.json", dir / "dir.json is a directory, not a regular file"},
      {dir / "device.json", dir / "device.json is a character device, not a regular file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const LoadedConfig loaded = LoadConfig(c.path);
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->message(), c.error);
  }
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
    EXPECT_EQ(testing::ModeOf(dir / name) & 0777, 0755u & ~0022u);
    DIR *listing = ::opendir((dir / name).c_str());
    ASSERT_NE(listing, nullptr);
    int entries = 0;
    while (const dirent *entry = ::readdir(listing)) {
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
  EXPECT_EQ(message({}), "invalid configuration: api_key must not be empty; api_url must not be "
                         "empty; json_dir must not be empty");

  Config config = valid();
  config.ApiKey = " \t";
  config.ApiUrl = "ftp://x";
  EXPECT_EQ(message(config), "invalid configuration: api_key must not be empty; api_url is "
                             "invalid: scheme must be http or https");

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
            "same as pdf_dir or json_dir; quarantine_dir must be an absolute path");
}

// Runs `body` with the working directory at `dir`, where a relative path would land.
template <class Body> void inDirectory(const std::string &dir, Body body) {
  const int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  EXPECT_EQ(::fchdir(saved), 0);
  ::close(saved);
}

TEST_F(ValidateConfigTest, RefusesKeysAndDirectoriesThatCannotWorkAsWritten) {
  struct Case {
    const char *name;
    std::function<void(Config &)> change;
    std::string problems; // after "invalid configuration: "
  };
  const Case cases[] = {
      {"key with a line feed", [](Config &c) { c.ApiKey = "abc\ndef"; },
       "api_key must not contain control characters or surrounding white space"},
      {"key with a carriage return at the end", [](Config &c) { c.ApiKey = "abc\r"; },
       "api_key must not contain control characters or surrounding white space"},
      {"key with NUL", [](Config &c) { c.ApiKey = std::string("ab\0c", 4); },
       "api_key must not contain control characters or surrounding white space"},
      {"key with DEL", [](Config &c) { c.ApiKey = "ab\x7f"; },
       "api_key must not contain control characters or surrounding white space"},
      {"key with a tab inside", [](Config &c) { c.ApiKey = "ab\tc"; },
       "api_key must not contain control characters or surrounding white space"},
      {"key with a leading blank", [](Config &c) { c.ApiKey = " abc"; },
       "api_key must not contain control characters or surrounding white space"},
      {"key with a trailing no-break space", [](Config &c) { c.ApiKey = "abc\u00a0"; },
       "api_key must not contain control characters or surrounding white space"},
      {"key with a blank inside is fine", [](Config &c) { c.ApiKey = "a b"; }, ""},
      {"key with a next-line character inside", [](Config &c) { c.ApiKey = "ab\u0085cd"; },
       "api_key must contain only printable ASCII characters"},
      {"key with a line separator inside", [](Config &c) { c.ApiKey = "ab\u2028cd"; },
       "api_key must contain only printable ASCII characters"},
      {"key with a letter beyond ASCII", [](Config &c) { c.ApiKey = "cl\u00e9"; },
       "api_key must contain only printable ASCII characters"},
      {"key with a byte that is not UTF-8",
       [](Config &c) {
         c.ApiKey = "ab\xff"
                    "cd";
       },
       "api_key must contain only printable ASCII characters"},
      {"directories that are not UTF-8 are neither created nor probed",
       [this](Config &c) {
         c.JsonDir = dir / "caf\xe9";
         c.PdfDir = dir / "p\xC3";
         c.QuarantineDir = dir / "q\xED\xA0\x80";
       },
       "json_dir is not valid UTF-8: invalid byte '\\xe9' at offset " +
           std::to_string(dir.path().size() + 4) +
           "; pdf_dir is not valid UTF-8: invalid byte '\\xc3' at offset " +
           std::to_string(dir.path().size() + 2) +
           "; quarantine_dir is not valid UTF-8: invalid byte '\\xed' at offset " +
           std::to_string(dir.path().size() + 2)},
      {"blank key is only empty", [](Config &c) { c.ApiKey = " \n "; },
       "api_key must not be empty"},
      {"relative json_dir", [](Config &c) { c.JsonDir = "json"; },
       "json_dir must be an absolute path"},
      {"json_dir starting with a blank", [](Config &c) { c.JsonDir = " /json"; },
       "json_dir must be an absolute path"},
      {"blank json_dir is only empty", [](Config &c) { c.JsonDir = "  "; },
       "json_dir must not be empty"},
      {"relative pdf_dir", [](Config &c) { c.PdfDir = "./pdf"; },
       "pdf_dir must be an absolute path"},
      {"blank pdf_dir", [](Config &c) { c.PdfDir = " \t"; }, "pdf_dir must be an absolute path"},
      {"relative quarantine_dir", [](Config &c) { c.QuarantineDir = "q"; },
       "quarantine_dir must be an absolute path"},
      {"blank quarantine_dir", [](Config &c) { c.QuarantineDir = " "; },
       "quarantine_dir must be an absolute path"},
      {"each after its field's own problems",
       [](Config &c) {
         c.ApiKey = "k\n";
         c.ApiUrl = "ftp://x";
         c.JsonDir = "in";
         c.PdfDir = "in/";
         c.QuarantineDir = "in/.";
       },
       "api_key must not contain control characters or surrounding white space; api_url is "
       "invalid: scheme must be http or https; json_dir must be an absolute path; pdf_dir and "
       "json_dir must be different directories; pdf_dir must be an absolute path; "
       "quarantine_dir must not be the same as pdf_dir or json_dir; quarantine_dir must be an "
       "absolute path"},
      {"relative directories are not probed beside an unwritable one",
       [this](Config &c) {
         testing::WriteFile(dir / "file", "x");
         c.PdfDir = "pdf";
         c.JsonDir = dir / "file";
       },
       "pdf_dir must be an absolute path; json_dir is not writable: directory could not be "
       "created/found: mkdir " +
           dir / "file" + ": not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir workingDir;
    Config config = valid();
    c.change(config);
    Status status;
    inDirectory(workingDir.path(), [&] { status = ValidateConfig(config); });
    if (c.problems.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "invalid configuration: " + c.problems);
      EXPECT_FALSE(valueProblems(config).empty());
    }
    // Nothing was created relative to the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(workingDir.path()));
    // The key never appears in a message.
    if (!status && config.ApiKey.size() > 2) {
      EXPECT_EQ(status.error().message().find(config.ApiKey), std::string::npos);
    }
  }
  // A name that is not UTF-8 is refused before anything is created under it.
  for (const char *name : {"caf\xe9", "p\xC3", "q\xED\xA0\x80"}) {
    EXPECT_FALSE(testing::Exists(dir / name)) << name;
  }
}

TEST_F(ValidateConfigTest, QuarantineDirThatIsALinkIsRefused) {
  struct Case {
    const char *name;
    std::function<void(Config &)> change;
    std::string problems; // after "invalid configuration: ", or empty when valid
  };
  const Case cases[] = {
      {"quarantine_dir a link to a directory",
       [this](Config &c) {
         std::filesystem::create_directory(dir / "real-q");
         std::filesystem::create_directory_symlink(dir / "real-q", dir / "link-q");
         c.QuarantineDir = dir / "link-q";
       },
       "quarantine_dir must not be a symbolic link"},
      {"quarantine_dir a link, written with a trailing slash",
       [this](Config &c) {
         std::filesystem::create_directory(dir / "real-q2");
         std::filesystem::create_directory_symlink(dir / "real-q2", dir / "link-q2");
         c.QuarantineDir = dir / "link-q2/";
       },
       "quarantine_dir must not be a symbolic link"},
      {"quarantine_dir inside a linked directory is fine",
       [this](Config &c) {
         std::filesystem::create_directory(dir / "real-parent");
         std::filesystem::create_directory_symlink(dir / "real-parent", dir / "link-parent");
         c.QuarantineDir = dir / "link-parent/q";
       },
       ""},
      {"linked quarantine_dir after the other directories' problems",
       [this](Config &c) {
         testing::WriteFile(dir / "json-file", "x");
         std::filesystem::create_directory_symlink(dir / "nowhere", dir / "dangling-q");
         c.ApiKey = "";
         c.JsonDir = dir / "json-file";
         c.QuarantineDir = dir / "dangling-q";
       },
       "api_key must not be empty; json_dir is not writable: directory could not be "
       "created/found: mkdir " +
           dir / "json-file" + ": not a directory; quarantine_dir must not be a symbolic link"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Config config = valid();
    c.change(config);
    const Status status = ValidateConfig(config);
    if (c.problems.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "invalid configuration: " + c.problems);
    }
  }
}

TEST_F(ValidateConfigTest, LinkedQuarantineDirIsNeitherFollowedNorProbed) {
  std::filesystem::create_directory_symlink(dir / "target", dir / "link");
  Config config = valid();
  config.QuarantineDir = dir / "link";

  const Status status = ValidateConfig(config);

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "invalid configuration: quarantine_dir must not be a symbolic link");
  EXPECT_FALSE(testing::Exists(dir / "target"));
}

TEST_F(ValidateConfigTest, UnwritableDirectoriesAreReported) {
  // A regular file where a directory should be fails for root too.
  testing::WriteFile(dir / "file", "x");
  Config config = valid();
  config.JsonDir = dir / "file";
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

// Leaves the calling process (root) with only `capabilities`, effective and permitted.
bool keepOnlyCapabilities(std::uint32_t capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].effective = data[0].permitted = capabilities;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The alarm system's directories in another user's 0700 home, seen by a root daemon that may
// only read and search (the service's capability bounding set): the daemon's check passes
// where the operator's, which proves writing, fails; without that capability both fail.
TEST_F(ValidateConfigTest, DaemonAsksOfWatchedDirectoriesOnlyReadingAndSearching) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to hand the directories to another user and drop capabilities";
  }
  const Config config = valid();
  ASSERT_TRUE(ValidateConfig(config));
  for (const std::string &watched : {config.JsonDir, config.PdfDir}) {
    ASSERT_EQ(::chown(watched.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(watched.c_str(), 0700), 0);
  }
  const auto inChild = [&](std::uint32_t capabilities, const std::function<bool()> &check) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(keepOnlyCapabilities(capabilities) && check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  };
  const auto message = [&](WatchedDirCheck check) {
    const Status status = ValidateConfig(config, check);
    return status ? std::string() : status.error().message();
  };
  const std::uint32_t readSearch = 1u << CAP_DAC_READ_SEARCH;
  EXPECT_TRUE(inChild(readSearch, [&] { return message(WatchedDirCheck::Readable).empty(); }));
  EXPECT_TRUE(inChild(readSearch, [&] {
    const std::string refused = message(WatchedDirCheck::Writable);
    return refused.find("pdf_dir is not writable: ") != std::string::npos &&
           refused.find("json_dir is not writable: ") != std::string::npos &&
           refused.find("quarantine_dir") == std::string::npos;
  }));
  EXPECT_TRUE(inChild(0, [&] {
    return message(WatchedDirCheck::Readable) ==
           "invalid configuration: pdf_dir is not readable: open " + config.PdfDir +
               ": permission denied; json_dir is not readable: open " + config.JsonDir +
               ": permission denied";
  }));
}

TEST(ValidateWritableDir, CreatesMissingParentsAndKeepsErrnoInspectable) {
  TempDir dir;
  ASSERT_TRUE(validateWritableDir(dir / "a/b/c"));
  EXPECT_TRUE(testing::Exists(dir / "a/b/c"));
  testing::WriteFile(dir / "f", "");
  const Status status = validateWritableDir(dir / "f");
  ASSERT_FALSE(status);
  EXPECT_EQ(errnoOf(status.error()), ENOTDIR);
}

} // namespace
} // namespace orvex
