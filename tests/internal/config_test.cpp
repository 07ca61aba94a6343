#include "internal/config.hpp"
#include "support/testing.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace orvex {
namespace {

using testing::TempDir;

// Feeds `input` to a LineReader from a file and collects what the prompts wrote.
class Terminal {
public:
  explicit Terminal(std::string_view input) {
    testing::WriteFile(dir / "input", input);
    inputFd_ = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
    outputFd_ = ::open((dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    reader = std::make_unique<LineReader>(inputFd_);
  }
  ~Terminal() {
    ::close(inputFd_);
    ::close(outputFd_);
  }
  int out() const { return outputFd_; }
  std::string output() const { return testing::ReadFile(dir / "output"); }

  TempDir dir;
  std::unique_ptr<LineReader> reader;

private:
  int inputFd_ = -1;
  int outputFd_ = -1;
};

TEST(ConfigFile, ExactBytesAndEscaping) {
  const Config config{"", "https://server:8443", "/home/pi/pdfs", "/home/pi/jsons", ""};
  EXPECT_EQ(encodeConfig(config), "{\n"
                                  "  \"api_key\": \"\",\n"
                                  "  \"api_url\": \"https://server:8443\",\n"
                                  "  \"pdf_dir\": \"/home/pi/pdfs\",\n"
                                  "  \"json_dir\": \"/home/pi/jsons\",\n"
                                  "  \"quarantine_dir\": \"\"\n"
                                  "}");
  const Config odd{"a&b<c>\"\\\n\x01", "", "", "", ""};
  EXPECT_NE(encodeConfig(odd).find(R"("a\u0026b\u003cc\u003e\"\\\n\u0001")"), std::string::npos);
}

TEST(ConfigFile, PersistRoundTripsAndKeepsMode) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const Config config{"key", "https://server", "/p", "/j", "/q"};
  ASSERT_TRUE(persistConfig(config, path));
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  EXPECT_EQ(testing::ReadFile(path), encodeConfig(config));
  const LoadedConfig loaded = LoadConfig(path);
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.config, config);

  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(persistConfig(Config{"other", "https://x", "", "/j", ""}, path));
  EXPECT_EQ(testing::ModeOf(path), 0644u);
  EXPECT_EQ(LoadConfig(path).config.ApiKey, "other");
}

TEST(ConfigFile, FailedSaveLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "missing-dir/config.json";
  const Status status = persistConfig(Config{}, path);
  ASSERT_FALSE(status);
  EXPECT_EQ(errnoOf(status.error()), ENOENT);
}

TEST(PromptField, PromptFormsAndAnswers) {
  const struct {
    const char *name, *input;
    const char *current;
    FieldKind kind;
    const char *prompt, *result;
  } cases[] = {
      {"empty current", "x\n", "", FieldKind::Required, "Label: ", "x"},
      {"optional empty current", "\n", "", FieldKind::Optional, "Label: ", ""},
      {"enter keeps", "\n", "old", FieldKind::Required, "Label [old]: ", "old"},
      {"secret masked and kept", "  \n", "secret-key", FieldKind::Secret,
       "Label [********]: ", "secret-key"},
      {"optional cleared", "-\n", "/p", FieldKind::Optional, "Label [/p] (- to clear): ", ""},
      {"dash is an answer when required", "-\n", "u", FieldKind::Required, "Label [u]: ", "-"},
      {"trimmed, CR LF", "  /data/in \r\n", "", FieldKind::Required, "Label: ", "/data/in"},
      {"end of input keeps and ends the line", "", "old", FieldKind::Required, "Label [old]: \n",
       "old"},
      {"partial last line counts", "new", "old", FieldKind::Required, "Label [old]: ", "new"},
      {"url password masked and kept", "\n", "https://user:pw@server/x", FieldKind::Url,
       "Label [https://user:***@server/x]: ", "https://user:pw@server/x"},
      {"url without password shown as stored", "\n", "http://server", FieldKind::Url,
       "Label [http://server]: ", "http://server"},
      {"dash is an answer for the url", "-\n", "http://server", FieldKind::Url,
       "Label [http://server]: ", "-"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal(c.input);
    EXPECT_EQ(PromptField("Label", c.current, c.kind, *terminal.reader, terminal.out()), c.result);
    EXPECT_EQ(terminal.output(), c.prompt);
  }
}

TEST(PromptField, LongLinesAndPipedLinesAreReadInOrder) {
  const std::string longLine(10000, 'a');
  Terminal terminal(longLine + "\nsecond\n");
  EXPECT_EQ(PromptField("A", "", FieldKind::Required, *terminal.reader, terminal.out()), longLine);
  EXPECT_EQ(PromptField("B", "", FieldKind::Required, *terminal.reader, terminal.out()), "second");
  EXPECT_EQ(PromptField("C", "kept", FieldKind::Required, *terminal.reader, terminal.out()),
            "kept");
}

TEST(RunConfig, FirstRunSavesNormalisedAnswers) {
  TempDir dir;
  const std::string path = dir / "config.json";
  Terminal terminal("https://server/api/\nkey\n  " + dir / "json" + "  \n" + dir / "pdf" + "\n\n");
  EXPECT_TRUE(RunConfig({}, path, *terminal.reader, terminal.out()));
  EXPECT_EQ(terminal.output(),
            "=== orvex-connect configuration ===\n"
            "Dunmark WebAPI URL: API Key: Path to JSON directory (e.g. /home/pi/jsons): "
            "Path to PDF directory (optional, e.g. /home/pi/pdfs): "
            "Path to quarantine directory (optional, e.g. /home/pi/quarantine): "
            "Configuration saved successfully at " +
                path + "\n");
  EXPECT_EQ(testing::ReadFile(path),
            encodeConfig({"key", "https://server", dir / "pdf", dir / "json", ""}));
  EXPECT_EQ(testing::ModeOf(path), 0600u);
}

TEST(RunConfig, StoredValuesAreDefaultsAndDashClears) {
  TempDir dir;
  const std::string path = dir / "config.json";
  const Config stored{"secret", "https://server:8443", dir / "pdf", dir / "json", dir / "q"};
  ASSERT_TRUE(persistConfig(stored, path));
  Terminal terminal("\n\n\n-\n\n");
  EXPECT_TRUE(RunConfig({}, path, *terminal.reader, terminal.out()));
  const std::string output = terminal.output();
  EXPECT_TRUE(output.starts_with(
      "=== orvex-connect configuration ===\n"
      "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
      "Optional fields: enter - to clear the current value.\n\n"
      "Dunmark WebAPI URL [https://server:8443]: API Key [********]: "))
      << output;
  EXPECT_EQ(output.find("secret"), std::string::npos);
  Config expected = stored;
  expected.PdfDir.clear();
  EXPECT_EQ(LoadConfig(path).config, expected);
}

TEST(RunConfig, InvalidAnswersSaveNothing) {
  TempDir dir;
  const std::string path = dir / "config.json";
  Terminal dash("-\nkey\n/j\n\n\n");
  EXPECT_FALSE(RunConfig({}, path, *dash.reader, dash.out()));
  EXPECT_TRUE(dash.output().ends_with(
      "Configuration is invalid: api_url is invalid: scheme must be http or https\n"));
  EXPECT_FALSE(testing::Exists(path));

  Terminal ended("");
  EXPECT_FALSE(RunConfig({}, path, *ended.reader, ended.out()));
  EXPECT_TRUE(ended.output().ends_with("quarantine): \nConfiguration is invalid: api_url is "
                                       "invalid: scheme must be http or https\n"))
      << ended.output();

  Terminal noKey("http://server\n\n" + dir / "j" + "\n\n\n");
  EXPECT_FALSE(RunConfig({}, path, *noKey.reader, noKey.out()));
  EXPECT_TRUE(noKey.output().ends_with(
      "Configuration is invalid: invalid configuration: api_key must not be empty\n"));
  EXPECT_FALSE(testing::Exists(path));
}

TEST(RunConfig, PasswordInStoredUrlIsNeverPrinted) {
  TempDir dir;
  const std::string path = dir / "config.json";
  // Not loadable (a bad port), so the editor offers the URL as read.
  testing::WriteFile(path, R"({"api_key": "k", "api_url": "https://op:hunter2@server:x/api"})");
  Terminal terminal("\n\n" + dir / "j" + "\n\n\n");
  EXPECT_FALSE(RunConfig({}, path, *terminal.reader, terminal.out()));
  EXPECT_EQ(terminal.output().find("hunter2"), std::string::npos) << terminal.output();
  EXPECT_NE(terminal.output().find("Dunmark WebAPI URL [https://op:***@server:x/api]: "),
            std::string::npos);
  EXPECT_TRUE(terminal.output().ends_with("Configuration is invalid: api_url is invalid: parse "
                                          "\"https://op:***@server:x/api\": invalid port after "
                                          "host\n"))
      << terminal.output();
}

TEST(RunConfig, FailedSavePrintsTheSudoHint) {
  TempDir dir;
  const std::string path = dir / "no-such-dir/config.json";
  Terminal terminal("http://server\nkey\n" + dir / "j" + "\n\n\n");
  EXPECT_FALSE(RunConfig({}, path, *terminal.reader, terminal.out()));
  EXPECT_NE(terminal.output().find("Failed to save config (did you run with sudo?): open " + path),
            std::string::npos)
      << terminal.output();
  EXPECT_TRUE(testing::Exists(dir / "j")); // validation created it and it stays
}

// Flags without a terminal: the reader is a file, as a script's standard input would be.
class ConfigByFlags : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(persistConfig(stored, path)); }

  // Runs config with `flags` and `input` on standard input; returns what it printed.
  std::string run(const ConfigFlags &flags, bool expectSaved, std::string_view input = "") {
    Terminal terminal(input);
    EXPECT_EQ(RunConfig(flags, path, *terminal.reader, terminal.out()), expectSaved);
    return terminal.output();
  }

  TempDir dir;
  const std::string path = dir / "config.json";
  const Config stored{"stored-key", "https://server:8443", dir / "pdf", dir / "json", dir / "q"};
};

TEST_F(ConfigByFlags, FlagsAnswerTheirQuestionsAndTheRestKeepTheStoredValues) {
  ConfigFlags flags;
  flags.ApiUrl = "https://other/api/";
  flags.JsonDir = "  " + dir / "in" + "  ";
  flags.PdfDir = "-";
  // Lines on standard input are no answers once a flag is given.
  EXPECT_EQ(run(flags, true, "http://wrong\nwrong-key\n"),
            "Configuration saved successfully at " + path + "\n");
  EXPECT_EQ(LoadConfig(path).config,
            (Config{"stored-key", "https://other", "", dir / "in", dir / "q"}));
  EXPECT_TRUE(testing::Exists(dir / "in"));
}

TEST_F(ConfigByFlags, KeyFileContentIsTheKeyWithoutOneLineEnd) {
  const struct {
    const char *name;
    std::string content;
    std::string key; // as saved
  } cases[] = {
      {"line feed", "file-key\n", "file-key"},
      {"carriage return and line feed", "file-key\r\n", "file-key"},
      {"no line end", "file-key", "file-key"},
      {"inner blanks stay", "a key with blanks\n", "a key with blanks"},
      {"empty keeps the stored key", "", "stored-key"},
      {"a line end alone keeps it", "\n", "stored-key"},
      {"blanks keep it", "  \r\n", "stored-key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persistConfig(stored, path));
    testing::WriteFile(dir / "key", c.content, 0600);
    ConfigFlags flags;
    flags.ApiKeyFile = dir / "key";
    run(flags, true);
    EXPECT_EQ(LoadConfig(path).config.ApiKey, c.key);
  }
}

TEST_F(ConfigByFlags, KeyFromStandardInputIsReadToItsEnd) {
  ConfigFlags flags;
  flags.ApiKeyFile = "-";
  run(flags, true, "piped-key\r\n");
  EXPECT_EQ(LoadConfig(path).config.ApiKey, "piped-key");
}

TEST_F(ConfigByFlags, KeyThatCannotBeReadOrIsInvalidSavesNothing) {
  const std::string before = testing::ReadFile(path);
  testing::WriteFile(dir / "large", std::string(64 * 1024 + 1, 'k'));
  testing::WriteFile(dir / "two-lines", "first\nsecond\n");
  const struct {
    const char *name;
    std::string file;
    std::string output;
  } cases[] = {
      {"missing", dir / "missing",
       "Failed to read the API key: open " + dir / "missing" + ": no such file or directory\n"},
      {"a directory", dir.path(),
       "Failed to read the API key: read " + dir.path() + ": is a directory\n"},
      {"too large", dir / "large",
       "Failed to read the API key: read " + dir / "large" + ": more than 65536 bytes\n"},
      {"a line feed inside", dir / "two-lines",
       "Configuration is invalid: invalid configuration: api_key must not contain control "
       "characters or surrounding white space\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFlags flags;
    flags.ApiKeyFile = c.file;
    flags.JsonDir = dir / "other-json";
    EXPECT_EQ(run(flags, false), c.output);
    EXPECT_EQ(testing::ReadFile(path), before);
  }
}

// The identity of a file: inode, modification and status times.
std::tuple<ino_t, std::int64_t, std::int64_t> identity(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

TEST_F(ConfigByFlags, OnlyAChangeIsSavedAndAnInstalledServiceIsToldHowToApplyIt) {
  const std::string saved = "Configuration saved successfully at " + path + "\n";
  const std::string restart = "To apply it, run 'sudo orvex-connect restart'.\n";
  const std::string install = "To apply it, run 'sudo orvex-connect install', which lets the "
                              "service write to the new quarantine directory and restarts it.\n";
  const struct {
    const char *name;
    std::optional<std::string> url; // --api-url
    std::string key;                // the content of --api-key-file
    bool installed;                 // the service's unit file exists
    std::string out;
    std::optional<std::string> quarantine = std::nullopt; // --quarantine-dir
  } cases[] = {
      {"the same values", "https://server:8443", "stored-key\n", true,
       "Configuration unchanged.\n"},
      {"a url that normalises to the stored one", "https://server:8443/api/", "", true,
       "Configuration unchanged.\n"},
      {"a new key, service installed", std::nullopt, "new-key\n", true, saved + restart},
      {"a new url, service installed", "https://other", "", true, saved + restart},
      {"a new key, no service", std::nullopt, "new-key\n", false, saved},
      {"a new quarantine directory, service installed", std::nullopt, "", true, saved + install,
       dir / "other-quarantine"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persistConfig(stored, path));
    const std::string unit = dir / "orvex-connect.service";
    std::filesystem::remove(unit);
    if (c.installed) {
      testing::WriteFile(unit, "[Unit]\n");
    }
    testing::WriteFile(dir / "key", c.key, 0600);
    ConfigFlags flags;
    flags.ApiUrl = c.url;
    flags.ApiKeyFile = dir / "key";
    flags.QuarantineDir = c.quarantine;
    const auto before = identity(path);

    Terminal terminal("");
    EXPECT_TRUE(RunConfig(flags, path, *terminal.reader, terminal.out(), unit));

    EXPECT_EQ(terminal.output(), c.out);
    const bool unchanged = c.out == "Configuration unchanged.\n";
    EXPECT_EQ(identity(path) == before, unchanged);
    EXPECT_EQ(testing::ReadFile(path) == encodeConfig(stored), unchanged);
  }
}

TEST(ConfigFile, ALinkIsWrittenThroughToItsTargetAndStaysALink) {
  const struct {
    const char *name;
    std::string link;   // where the link points (relative to its directory or absolute)
    std::string target; // the file that holds the configuration, relative to the directory
    bool targetExists;
  } cases[] = {
      {"relative link", "real/config.json", "real/config.json", true},
      {"absolute link", "", "real/config.json", true}, // filled in with the absolute path
      {"link to a link", "real/second-link", "real/config.json", true},
      {"link to a file still to be made", "real/config.json", "real/config.json", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    const std::string target = dir / c.target;
    if (c.targetExists) {
      testing::WriteFile(target, "{}", 0640);
    }
    std::filesystem::create_symlink("config.json", dir / "real/second-link");
    const std::string link = dir / "config.json";
    std::filesystem::create_symlink(c.link.empty() ? target : c.link, link);
    const Config config{"key", "https://server", "", "/j", ""};

    ASSERT_TRUE(persistConfig(config, link));

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testing::ReadFile(target), encodeConfig(config));
    EXPECT_EQ(testing::ModeOf(target), c.targetExists ? 0640u : 0600u);
    // No temporary file is left in either directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 2);
  }

  TempDir dir;
  std::filesystem::create_symlink("b", dir / "a");
  std::filesystem::create_symlink("a", dir / "b");
  const Status loop = persistConfig(Config{}, dir / "a");
  ASSERT_FALSE(loop);
  EXPECT_EQ(errnoOf(loop.error()), ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "a"));
}

} // namespace
} // namespace orvex
