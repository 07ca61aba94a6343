// `validate`, the daemon and `config` through the real executable: linked directories and
// configuration files that must be refused.
#include "support/executable.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::testing {
namespace {

TEST(ValidateCommand, RefusesALinkedQuarantineDirectoryThatItsTargetWouldPass) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  TempDir dirs;
  std::filesystem::create_directory(dirs / "quarantine");
  std::filesystem::create_directory_symlink(dirs / "quarantine", dirs / "linked");
  const struct {
    const char *quarantine;
    std::string output;
    int status;
  } cases[] = {
      {"quarantine", "Configuration is valid.\n", 0},
      {"linked",
       "Configuration is invalid: invalid configuration: quarantine_dir must not be a symbolic "
       "link\n",
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quarantine);
    Sandbox sandbox;
    sandbox.seedEtc("dunmark-orvex-connect.json",
                    R"({"api_key": "k", "api_url": "http://server", "json_dir": ")" +
                        dirs / "json" + R"(", "quarantine_dir": ")" + dirs / c.quarantine + R"("})",
                    0600);
    RunOptions options;
    options.isolated = &sandbox;

    const RunResult result = testing::Run({"validate"}, options);

    EXPECT_EQ(result.exitCode, c.status) << result.describe();
    EXPECT_EQ(result.out, c.output);
  }
}

// The configuration file as validate, the daemon and config meet it: what would be read as
// another text (a byte that is not UTF-8, a byte-order mark), what cannot work (a port
// outside 1..65535, a key the header would carry raw) and what is no file at all (a FIFO)
// are refused with the same message at once.
TEST(StrictConfiguration, ValidateAndTheDaemonRefuseTheSameFilesAtOnce) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  const std::string file = "/etc/dunmark-orvex-connect.json";
  const std::string head = R"({"api_key": "k", "api_url": "http://server", )";
  TempDir dirs;
  const std::string json = R"("json_dir": ")" + dirs / "json" + R"(")";
  const std::string latin1 = head + json + R"(, "quarantine_dir": ")" + dirs / "caf\xe9" + "\"}";
  const struct {
    const char *name;
    std::string content; // empty: a FIFO
    std::string output;  // of validate
    std::string logged;  // in the daemon's error record; empty when valid
  } cases[] = {
      {"a FIFO", "", "Failed to load configuration: " + file + " is a FIFO, not a regular file\n",
       "is a FIFO, not a regular file"},
      {"a byte-order mark", "\xEF\xBB\xBF" + head + json + "}",
       "Failed to load configuration: " + file +
           " begins with a UTF-8 byte-order mark; save it without one\n",
       "begins with a UTF-8 byte-order mark"},
      {"a Latin-1 letter in a path", latin1,
       "Failed to load configuration: " + file +
           " is not valid UTF-8: invalid byte '\\xe9' at offset " +
           std::to_string(latin1.find('\xe9')) + "\n",
       "is not valid UTF-8: invalid byte"},
      {"port 0", R"({"api_key": "k", "api_url": "http://server:0", )" + json + "}",
       "Failed to load configuration: api_url is invalid: port must be between 1 and 65535\n",
       "port must be between 1 and 65535"},
      {"port 99999", R"({"api_key": "k", "api_url": "https://server:99999/api", )" + json + "}",
       "Failed to load configuration: api_url is invalid: port must be between 1 and 65535\n",
       "port must be between 1 and 65535"},
      {"a line separator in the key",
       R"({"api_key": "k\u2028ey", "api_url": "http://server", )" + json + "}",
       "Configuration is invalid: invalid configuration: api_key must contain only printable "
       "ASCII characters\n",
       "api_key must contain only printable ASCII characters"},
      {"a valid file", head + json + "}", "Configuration is valid.\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    if (c.content.empty()) {
      sandbox.seedEtc("dunmark-orvex-connect.json", "", 0600);
      const std::string fifo = sandbox.etcFile("dunmark-orvex-connect.json");
      ASSERT_EQ(::unlink(fifo.c_str()), 0);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    } else {
      sandbox.seedEtc("dunmark-orvex-connect.json", c.content, 0600);
    }
    RunOptions options;
    options.isolated = &sandbox;
    options.timeout = std::chrono::seconds(10); // a reader blocked on the FIFO is killed

    const RunResult validated = testing::Run({"validate"}, options);
    EXPECT_FALSE(validated.timedOut);
    EXPECT_EQ(validated.exitCode, c.logged.empty() ? 0 : 1) << validated.describe();
    EXPECT_EQ(validated.out, c.output);
    if (c.logged.empty()) {
      continue;
    }
    const RunResult daemon = testing::Run({"daemon"}, options);
    EXPECT_FALSE(daemon.timedOut);
    EXPECT_EQ(daemon.exitCode, 1) << daemon.describe();
    EXPECT_NE(daemon.out.find("level=ERROR"), std::string::npos) << daemon.out;
    EXPECT_NE(daemon.out.find(c.logged), std::string::npos) << daemon.out;
  }
  // A refused file creates no directory, least of all one named with a replaced character.
  EXPECT_FALSE(Exists(dirs / "caf\xEF\xBF\xBD"));
  EXPECT_FALSE(Exists(dirs / "caf\xe9"));
}

// config refuses the same values when they come from its flags and saves nothing.
TEST(StrictConfiguration, ConfigRefusesTheSameValuesFromItsFlags) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  TempDir dirs;
  WriteFile(dirs / "key", "k\n", 0600);
  WriteFile(dirs / "separated-key", "k\u2028ey\n", 0600);
  const std::string badDir = dirs / "caf\xe9";
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::string last; // the last line printed
  } cases[] = {
      {"port 99999",
       {"--api-url", "http://server:99999", "--api-key-file", dirs / "key", "--json-dir",
        dirs / "json"},
       "Configuration is invalid: api_url is invalid: port must be between 1 and 65535\n"},
      {"a line separator in the key",
       {"--api-url", "http://server", "--api-key-file", dirs / "separated-key", "--json-dir",
        dirs / "json"},
       "Configuration is invalid: invalid configuration: api_key must contain only printable "
       "ASCII characters\n"},
      {"a directory that is not UTF-8",
       {"--api-url", "http://server", "--api-key-file", dirs / "key", "--json-dir", badDir},
       "Configuration is invalid: invalid configuration: json_dir is not valid UTF-8: invalid "
       "byte '\\xe9' at offset " +
           std::to_string(dirs.path().size() + 4) + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    RunOptions options;
    options.isolated = &sandbox;
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const RunResult result = testing::Run(args, options);

    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_TRUE(result.out.ends_with(c.last)) << result.out;
    EXPECT_FALSE(sandbox.etcExists("dunmark-orvex-connect.json"));
  }
  EXPECT_FALSE(Exists(badDir));
}

} // namespace
} // namespace orvex::testing
