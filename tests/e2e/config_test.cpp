// `validate` and `config` through the real executable, with /etc as a private overlay.
#include "support/executable.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>

namespace orvex::testing {
namespace {

constexpr std::string_view kConfigName = "dunmark-orvex-connect.json";

class ConfigCommands : public ::testing::Test {
protected:
  void SetUp() override { ORVEX_SKIP_WITHOUT_NAMESPACES(); }

  RunResult run(const std::vector<std::string> &args, std::string stdinText = "") {
    RunOptions options;
    options.isolated = &sandbox;
    options.stdinText = std::move(stdinText);
    return testing::Run(args, options);
  }

  Sandbox sandbox;
  TempDir dirs;
};

TEST_F(ConfigCommands, ValidateReportsEachOutcome) {
  const struct {
    const char *name;
    std::optional<std::string> file;
    std::string output;
    int status;
  } cases[] = {
      {"no file", std::nullopt,
       "Failed to load configuration: open /etc/dunmark-orvex-connect.json: no such file or "
       "directory\nRun 'orvex-connect config' to create it.\n",
       1},
      {"empty url", R"({"api_url": "", "api_key": "k", "json_dir": "/tmp"})",
       "Failed to load configuration: api_url is invalid: scheme must be http or https\n", 1},
      {"not json", "api_url=x", "", 1},
      {"only a url", R"({"api_url": "https://server:8443/x"})",
       "Configuration is invalid: invalid configuration: api_key must not be empty; json_dir "
       "must not be empty\n",
       1},
      {"valid",
       R"({"api_key": "k", "api_url": "http://server", "json_dir": ")" + dirs / "new/json" +
           R"(", "pdf_dir": ")" + dirs / "pdf" + R"("})",
       "Configuration is valid.\n", 0},
      {"relative and blank directories",
       R"({"api_key": "k", "api_url": "http://server", "json_dir": "in", "pdf_dir": "  ",
           "quarantine_dir": "q"})",
       "Configuration is invalid: invalid configuration: json_dir must be an absolute path; "
       "pdf_dir must be an absolute path; quarantine_dir must be an absolute path\n",
       1},
      {"key with a line feed",
       R"({"api_key": "secret\nkey", "api_url": "http://server", "json_dir": ")" + dirs / "json" +
           R"("})",
       "Configuration is invalid: invalid configuration: api_key must not contain control "
       "characters or surrounding white space\n",
       1},
      {"password in an unusable url",
       R"({"api_key": "k", "api_url": "https://op:hunter2@server:x/api", "json_dir": "/j"})",
       "Failed to load configuration: api_url is invalid: parse \"https://op:***@server:x/api\": "
       "invalid port after host\n",
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox fresh;
    if (c.file) {
      fresh.seedEtc(kConfigName, *c.file, 0600);
    }
    RunOptions options;
    options.isolated = &fresh;
    const RunResult result = testing::Run({"validate", "extra", "words"}, options);
    EXPECT_EQ(result.exitCode, c.status) << result.describe();
    if (!c.output.empty()) {
      EXPECT_EQ(result.out, c.output);
    } else {
      EXPECT_TRUE(result.out.starts_with("Failed to load configuration: ")) << result.out;
    }
  }
  EXPECT_TRUE(Exists(dirs / "new/json"));
  EXPECT_TRUE(Exists(dirs / "pdf"));
}

TEST_F(ConfigCommands, ConfigSavesAnswersAndKeepsThemOnTheNextRun) {
  const std::string json = dirs / "json";
  const RunResult first =
      run({"config"}, "https://server/api/\nsecret-key\n  " + json + "  \n\n\n");
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  EXPECT_EQ(first.out, "=== orvex-connect configuration ===\n"
                       "Dunmark WebAPI URL: API Key: Path to JSON directory (e.g. "
                       "/home/pi/jsons): Path to PDF directory (optional, e.g. /home/pi/pdfs): "
                       "Path to quarantine directory (optional, e.g. /home/pi/quarantine): "
                       "Configuration saved successfully at /etc/dunmark-orvex-connect.json\n");
  const std::string saved = sandbox.etcFile(kConfigName);
  EXPECT_EQ(ReadFile(saved), "{\n  \"api_key\": \"secret-key\",\n  \"api_url\": "
                             "\"https://server\",\n  \"pdf_dir\": \"\",\n  \"json_dir\": \"" +
                                 json + "\",\n  \"quarantine_dir\": \"\"\n}");
  EXPECT_EQ(ModeOf(saved), 0600u);

  // End of input from the start keeps every stored value, the key included.
  const RunResult again = run({"config"});
  ASSERT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_NE(again.out.find("API Key [********]: \n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("secret-key"), std::string::npos);
  EXPECT_NE(ReadFile(saved).find("\"api_key\": \"secret-key\""), std::string::npos);
}

TEST_F(ConfigCommands, InvalidAnswersAndFailedSavesExitOne) {
  const RunResult result = run({"config"}, "-\n\n\n\n\n");
  EXPECT_EQ(result.exitCode, 1) << result.describe();
  EXPECT_TRUE(result.out.ends_with(
      "Configuration is invalid: api_url is invalid: scheme must be http or https\n"))
      << result.out;
  EXPECT_FALSE(sandbox.etcExists(kConfigName));

  const RunResult relative = run({"config"}, "http://server\nkey\nrelative/json\n\n\n");
  EXPECT_EQ(relative.exitCode, 1) << relative.describe();
  EXPECT_TRUE(relative.out.ends_with(
      "Configuration is invalid: invalid configuration: json_dir must be an absolute path\n"))
      << relative.out;
  EXPECT_FALSE(sandbox.etcExists(kConfigName));

  // A directory where the file should be: the save fails even for root.
  std::filesystem::create_directories(sandbox.etcFile(kConfigName));
  const RunResult unsaved = run({"config"}, "http://server\nkey\n" + dirs / "json" + "\n\n\n");
  EXPECT_EQ(unsaved.exitCode, 1) << unsaved.describe();
  EXPECT_NE(unsaved.out.find("Failed to save config (did you run with sudo?): "), std::string::npos)
      << unsaved.out;
}

TEST_F(ConfigCommands, FlagsWithTheKeyOnStandardInputSaveWithoutQuestions) {
  const std::string key = "piped-secret-key";
  const std::string json = dirs / "json";
  const std::string pdf = dirs / "pdf";
  const std::vector<std::string> args = {"config",
                                         "--api-url",
                                         "https://server:8443/api",
                                         "--api-key-file",
                                         "-",
                                         "--json-dir",
                                         json,
                                         "--pdf-dir",
                                         pdf};
  // The key travels on standard input; any user can read a process's arguments.
  for (const std::string &arg : args) {
    EXPECT_EQ(arg.find(key), std::string::npos) << arg;
  }
  const RunResult result = run(args, key + "\n");
  ASSERT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(result.out, "Configuration saved successfully at /etc/dunmark-orvex-connect.json\n");
  EXPECT_EQ(result.err, "");
  const std::string saved = sandbox.etcFile(kConfigName);
  EXPECT_EQ(ReadFile(saved), "{\n  \"api_key\": \"piped-secret-key\",\n  \"api_url\": "
                             "\"https://server:8443\",\n  \"pdf_dir\": \"" +
                                 pdf + "\",\n  \"json_dir\": \"" + json +
                                 "\",\n  \"quarantine_dir\": \"\"\n}");
  EXPECT_EQ(ModeOf(saved), 0600u);
  EXPECT_TRUE(Exists(pdf));

  // One flag, nothing on standard input: that value changes, every other one stays.
  const RunResult again = run({"config", "--pdf-dir", "-"});
  ASSERT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_EQ(again.out, "Configuration saved successfully at /etc/dunmark-orvex-connect.json\n");
  EXPECT_EQ(ReadFile(saved), "{\n  \"api_key\": \"piped-secret-key\",\n  \"api_url\": "
                             "\"https://server:8443\",\n  \"pdf_dir\": \"\",\n  \"json_dir\": \"" +
                                 json + "\",\n  \"quarantine_dir\": \"\"\n}");
  EXPECT_EQ(ModeOf(saved), 0600u);
}

TEST_F(ConfigCommands, InvalidFlagValuesExitOneAndLeaveTheFileAsItWas) {
  const std::string json = dirs / "json";
  const std::string stored =
      R"({"api_key": "stored-key", "api_url": "https://server", "json_dir": ")" + json + R"("})";
  const struct {
    const char *name;
    std::vector<std::string> flags;
    std::string out;
    std::string asStored; // the file these values make, for validate; empty when none
  } cases[] = {
      {"relative directory",
       {"--json-dir", "relative/json"},
       "Configuration is invalid: invalid configuration: json_dir must be an absolute path\n",
       R"({"api_key": "stored-key", "api_url": "https://server", "json_dir": "relative/json"})"},
      {"the same directory twice",
       {"--pdf-dir", json + "/"},
       "Configuration is invalid: invalid configuration: pdf_dir and json_dir must be different "
       "directories\n",
       R"({"api_key": "stored-key", "api_url": "https://server", "json_dir": ")" + json +
           R"(", "pdf_dir": ")" + json + R"(/"})"},
      {"unusable url",
       {"--api-url", "ftp://server", "--pdf-dir", dirs / "pdf"},
       "Configuration is invalid: api_url is invalid: scheme must be http or https\n",
       ""},
      {"missing key file",
       {"--api-key-file", dirs / "no-key"},
       "Failed to read the API key: open " + dirs / "no-key" + ": no such file or directory\n",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.seedEtc(kConfigName, stored, 0600);
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult result = run(args, "key-on-input\n");
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(ReadFile(sandbox.etcFile(kConfigName)), stored);
    EXPECT_EQ(ModeOf(sandbox.etcFile(kConfigName)), 0600u);
    if (!c.asStored.empty()) {
      // validate reports the same values the same way.
      Sandbox other;
      other.seedEtc(kConfigName, c.asStored, 0600);
      RunOptions options;
      options.isolated = &other;
      EXPECT_EQ(testing::Run({"validate"}, options).out, c.out);
    }
  }
  EXPECT_FALSE(Exists(dirs / "pdf")) << "an unusable url stops before any directory is made";
}

TEST_F(ConfigCommands, ALinkedFileIsWrittenThroughAndARepeatedRunTouchesNothing) {
  // /etc/dunmark-orvex-connect.json links to a file kept elsewhere in /etc.
  sandbox.seedEtc("orvex/config.json", "{}", 0600);
  std::filesystem::create_symlink("orvex/config.json", sandbox.etcFile(kConfigName));
  const std::string target = sandbox.etcFile("orvex/config.json");
  const std::vector<std::string> args = {"config", "--api-url",  "https://server", "--api-key-file",
                                         "-",      "--json-dir", dirs / "json"};
  const auto identity = [&target] {
    struct stat info {};
    ::stat(target.c_str(), &info);
    return std::tuple{info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  };

  const RunResult first = run(args, "the-key\n");
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  EXPECT_EQ(first.out, "Configuration saved successfully at /etc/dunmark-orvex-connect.json\n");
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.etcFile(kConfigName)));
  EXPECT_NE(ReadFile(target).find("\"api_key\": \"the-key\""), std::string::npos);
  const auto written = identity();

  const RunResult again = run(args, "the-key\n");
  ASSERT_EQ(again.exitCode, 0) << again.describe();
  EXPECT_EQ(again.out, "Configuration unchanged.\n");
  EXPECT_EQ(identity(), written);

  // With the service installed, a change says how to apply it.
  sandbox.seedEtc("systemd/system/orvex-connect.service", "[Unit]\n");
  const RunResult rotated = run(args, "new-key\n");
  ASSERT_EQ(rotated.exitCode, 0) << rotated.describe();
  EXPECT_EQ(rotated.out, "Configuration saved successfully at /etc/dunmark-orvex-connect.json\n"
                         "To apply it, run 'sudo orvex-connect restart'.\n");
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.etcFile(kConfigName)));
  EXPECT_NE(ReadFile(target).find("\"api_key\": \"new-key\""), std::string::npos);
}

// `config` at a terminal, as an operator meets it: the key is typed without echo.
class ConfigAtTerminal : public ConfigCommands {
protected:
  static constexpr std::chrono::seconds kWait{10};

  std::unique_ptr<Process> start(const std::vector<std::string> &flags = {}) {
    RunOptions options;
    options.isolated = &sandbox;
    options.terminal = true;
    std::vector<std::string> args = {std::string(ExecutablePath), "config"};
    args.insert(args.end(), flags.begin(), flags.end());
    return StartProcess(args, options);
  }

  // Waits for `prompt` after `from` and answers it; returns where the answer's echo begins.
  static std::size_t answer(Process &process, std::string_view prompt, std::string_view text,
                            std::size_t from = 0) {
    const auto at = process.waitForText(prompt, kWait, from);
    if (!at) {
      ADD_FAILURE() << "no prompt \"" << prompt << "\" in:\n" << process.stdoutText();
      return from;
    }
    process.type(text);
    return *at + prompt.size();
  }
};

TEST_F(ConfigAtTerminal, KeyIsTypedWithoutEcho) {
  const std::string json = dirs / "json";
  const auto process = start();
  std::size_t at = answer(*process, "Dunmark WebAPI URL: ", "https://server\n");
  at = answer(*process, "API Key: ", "typed-secret-key\n", at);
  at = answer(*process, "(e.g. /home/pi/jsons): ", json + "\n", at);
  at = answer(*process, "e.g. /home/pi/pdfs): ", "\n", at);
  answer(*process, "e.g. /home/pi/quarantine): ", "\n", at);
  const auto result = process->waitExit(kWait);
  ASSERT_TRUE(result.has_value()) << process->stdoutText();
  EXPECT_EQ(result->exitCode, 0) << result->describe();

  const std::string &out = result->out;
  EXPECT_EQ(out.find("typed-secret-key"), std::string::npos) << out;
  // A line end stands in for the unechoed Enter; the answers around the key are echoed.
  EXPECT_NE(out.find("URL: https://server\r\nAPI Key: \r\nPath to JSON directory (e.g. "
                     "/home/pi/jsons): " +
                     json + "\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(ReadFile(sandbox.etcFile(kConfigName)).find("\"api_key\": \"typed-secret-key\""),
            std::string::npos);
  EXPECT_TRUE(process->terminalEchoes());
}

TEST_F(ConfigAtTerminal, StoredKeyPromptKeepsTheMaskAndTheKey) {
  sandbox.seedEtc(kConfigName,
                  R"({"api_key": "stored-key", "api_url": "https://server", "json_dir": ")" +
                      dirs / "json" + R"("})",
                  0600);
  const auto process = start();
  std::size_t at = answer(*process, "URL [https://server]: ", "\n");
  at = answer(*process, "API Key [********]: ", "\n", at);
  at = answer(*process, "(e.g. /home/pi/jsons) [" + dirs / "json" + "]: ", "\n", at);
  at = answer(*process, "e.g. /home/pi/pdfs): ", "\n", at);
  answer(*process, "e.g. /home/pi/quarantine): ", "\n", at);
  const auto result = process->waitExit(kWait);
  ASSERT_TRUE(result.has_value()) << process->stdoutText();
  EXPECT_EQ(result->out.find("stored-key"), std::string::npos) << result->out;
  EXPECT_NE(result->out.find("API Key [********]: \r\nPath to JSON"), std::string::npos)
      << result->out;
  EXPECT_NE(ReadFile(sandbox.etcFile(kConfigName)).find("\"api_key\": \"stored-key\""),
            std::string::npos);
}

TEST_F(ConfigAtTerminal, EchoComesBackWhenASignalEndsThePrompt) {
  const struct {
    const char *name;
    int signal;
    bool typed; // sent by the terminal from a key, or by kill
  } cases[] = {
      {"Ctrl-C", SIGINT, true},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto process = start();
    answer(*process, "Dunmark WebAPI URL: ", "https://server\n");
    answer(*process, "API Key: ", "half-typed");
    // The half-typed key sits unechoed in the terminal's line buffer; no output to wait for.
    if (c.typed) {
      process->type("\x03");
    } else {
      process->sendSignal(c.signal);
    }
    const auto result = process->waitExit(kWait);
    ASSERT_TRUE(result.has_value()) << process->stdoutText();
    EXPECT_EQ(result->signal, c.signal) << result->describe();
    EXPECT_EQ(result->out.find("half-typed"), std::string::npos) << result->out;
    EXPECT_TRUE(process->terminalEchoes());
    EXPECT_FALSE(sandbox.etcExists(kConfigName));
  }
}

TEST_F(ConfigAtTerminal, FlagsLeaveOnlyTheOtherQuestions) {
  const std::string json = dirs / "json";
  const auto process = start({"--api-url", "https://server", "--json-dir", json});
  std::size_t at = answer(*process, "API Key: ", "typed-key\n");
  at = answer(*process, "e.g. /home/pi/pdfs): ", "\n", at);
  answer(*process, "e.g. /home/pi/quarantine): ", "\n", at);
  const auto result = process->waitExit(kWait);
  ASSERT_TRUE(result.has_value()) << process->stdoutText();
  EXPECT_EQ(result->exitCode, 0) << result->describe();

  EXPECT_TRUE(result->out.starts_with("=== orvex-connect configuration ===\r\nAPI Key: \r\n"
                                      "Path to PDF directory"))
      << result->out;
  EXPECT_EQ(result->out.find("Dunmark WebAPI URL"), std::string::npos) << result->out;
  EXPECT_EQ(result->out.find("Path to JSON directory"), std::string::npos) << result->out;
  EXPECT_EQ(ReadFile(sandbox.etcFile(kConfigName)),
            "{\n  \"api_key\": \"typed-key\",\n  \"api_url\": \"https://server\",\n  \"pdf_dir\": "
            "\"\",\n  \"json_dir\": \"" +
                json + "\",\n  \"quarantine_dir\": \"\"\n}");
}

TEST_F(ConfigAtTerminal, KeyFromTheTerminalNeedsAFlagForEveryOtherQuestion) {
  const std::vector<std::string> some = {"--api-key-file", "-",          "--api-url",
                                         "https://server", "--json-dir", dirs / "json"};
  const auto refused = start(some);
  const auto failed = refused->waitExit(kWait);
  ASSERT_TRUE(failed.has_value()) << refused->stdoutText();
  EXPECT_EQ(failed->exitCode, 1) << failed->describe();
  // Standard error is the terminal too.
  EXPECT_EQ(failed->out,
            "Error: flag \"--api-key-file -\" for \"orvex-connect config\" reads the key from the "
            "terminal the other questions are asked on: give --pdf-dir and --quarantine-dir as "
            "well, or pipe the key in\r\nRun 'orvex-connect config --help' for usage.\r\n");
  EXPECT_FALSE(sandbox.etcExists(kConfigName));

  std::vector<std::string> all = some;
  all.insert(all.end(), {"--pdf-dir", "-", "--quarantine-dir", "-"});
  const auto process = start(all);
  // Typed only once echo is off, as a person would after the program started.
  ASSERT_TRUE(WaitFor([&] { return !process->terminalEchoes(); }, kWait));
  process->type("terminal-key\n\x04"); // the key, then the end of input
  const auto result = process->waitExit(kWait);
  ASSERT_TRUE(result.has_value()) << process->stdoutText();
  EXPECT_EQ(result->exitCode, 0) << result->describe();
  // No question, and the key is not echoed.
  EXPECT_EQ(result->out, "Configuration saved successfully at /etc/dunmark-orvex-connect.json\r\n");
  EXPECT_NE(ReadFile(sandbox.etcFile(kConfigName)).find("\"api_key\": \"terminal-key\""),
            std::string::npos);
  EXPECT_TRUE(process->terminalEchoes());
}

} // namespace
} // namespace orvex::testing
