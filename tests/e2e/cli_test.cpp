// The command line of the real executable: help, version, usage errors and their statuses.
#include "internal/settings.hpp"
#include "internal/update.hpp" // PackageBaseUrl
#include "support/executable.hpp"
#include "support/fake_programs.hpp"

#include <gtest/gtest.h>

namespace orvex {
namespace {

using orvex::testing::FakePrograms;
using orvex::testing::RunOptions;
using orvex::testing::RunResult;

// Stand-ins that only record, alone on PATH: no command here may reach a real tool.
class CommandLine : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so the recorded calls start empty every time.
  // noToolRan() lists the same three names, so a tool added here has to be added there as well.
  CommandLine() {
    for (const char *name : {"curl", "systemctl", "journalctl"}) {
      fakes.add(name, {});
    }
  }

  RunResult run(const std::vector<std::string> &args) const {
    RunOptions options;
    options.env["PATH"] = fakes.dir();
    return orvex::testing::Run(args, options);
  }

  bool noToolRan() const {
    // The records add up over all runs of a test, so one call at the end of a test covers every
    // command line it tried.
    return fakes.calls("curl").empty() && fakes.calls("systemctl").empty() &&
           fakes.calls("journalctl").empty();
  }

  FakePrograms fakes;
};

TEST_F(CommandLine, NoArgumentsShowsRootHelp) {
  // No arguments at all is a request for help, not a usage error: status 0, with the text on
  // stdout.
  const RunResult result = run({});

  ASSERT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_NE(result.out.find("A lightweight Raspberry Pi tool that automatically uploads PDF and "
                            "JSON files to the Dunmark API."),
            std::string::npos);
  const std::pair<const char *, const char *> commands[] = {
      {"config", "Create or update the local configuration"},
      {"daemon", "Run the file watcher in foreground mode"},
      {"install", "Install and start the systemd service"},
      {"logs", "Show recent service logs and follow output"},
      {"resend", "Upload the given files now"},
      {"restart", "Restart the orvex-connect service"},
      {"start", "Start the orvex-connect service"},
      {"status", "Show the status of the orvex-connect service"},
      {"stop", "Stop the orvex-connect service"},
      {"uninstall", "Remove the service from systemd"},
      {"update", "Download the latest binary and restart the service"},
      {"validate", "Validate configuration and directory accessibility"},
      {"version", "Show the installed version"},
  };
  // Holds where the last command was found. Each offset must be greater than the one before, so a
  // command listed out of table order fails even though its line is present. Starting at 0 works
  // because the help opens with its summary, not with a command line.
  std::size_t previous = 0;
  for (const auto &[name, shortText] : commands) {
    SCOPED_TRACE(name);
    // Each command on one line with its short text, in table order.
    const std::size_t at = result.out.find("\n  " + std::string(name) + " ");
    // This has to stop the test: substr() below throws when its start is npos.
    ASSERT_NE(at, std::string::npos) << result.out;
    // The match begins with the newline before the name, so the search for the end of the line
    // starts one character later. From at itself it would find that same newline and the line
    // would be empty.
    const std::size_t lineEnd = result.out.find('\n', at + 1);
    EXPECT_NE(result.out.substr(at, lineEnd - at).find(shortText), std::string::npos);
    EXPECT_GT(at, previous);
    previous = at;
  }
  // Only the presence of the names is checked here; their exact layout is compared in
  // EveryWayOfAskingForHelpPrintsTheSameText.
  for (const char *alias : {"dunmark-orvex-connect", "doxc", "dmoxc", "orvxc"}) {
    EXPECT_NE(result.out.find(alias), std::string::npos) << alias;
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, HelpFormsExitZero) {
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"help"}, {"-h"}, {"--help"}, {"start", "--help"}, {"help", "install"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_NE(result.out.find("Usage"), std::string::npos) << result.out;
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, VersionPrintsTwoLinesAndIgnoresExtraWords) {
  const RunResult result = run({"version", "extra", "words"});

  EXPECT_EQ(result.exitCode, 0) << result.describe();
  // The whole output is compared, so the extra words can leave no trace in it. The version and the
  // architecture come from the program's own constants, so a new release or another build target
  // needs no change here.
  EXPECT_EQ(result.out, "orvex-connect Version: " + std::string(Version) +
                            "\nArchitecture: linux/" + std::string(Architecture) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(CommandLine, UsageErrorsExitOneWithMessageOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string mentioned; // the error names the offending word
  };
  const Case cases[] = {
      {{"frobnicate"}, "frobnicate"},          {{"--version"}, "--version"},
      {{"update", "--version"}, "--version"},  {{"start", "--now"}, "--now"},
      {{"update", "--bogus", "x"}, "--bogus"},
  };
  for (const Case &c : cases) {
    // The last word is only a label for the failure output. For "update --bogus x" it is x, while
    // the message must name --bogus, which is why the expected word is a field of its own.
    SCOPED_TRACE(c.args.back());
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_NE(result.err.find(c.mentioned), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Downloading"), std::string::npos);
  }
  // Neither the download nor any service action started.
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, UpdateHelpShowsOptionAndExamples) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"help", "update"}, {"update", "--help"}}) {
    SCOPED_TRACE(args.front());
    const RunResult result = run(args);

    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_NE(result.out.find("Download the latest binary and restart the service"),
              std::string::npos);
    // Finds the first mention of --version, which has to be the line that describes the option. A
    // sentence or example naming it earlier in the help would make the check below look at the
    // wrong line.
    const std::size_t option = result.out.find("--version");
    ASSERT_NE(option, std::string::npos) << result.out;
    // Cuts from the option's name up to, but not including, the next newline, so the description
    // must stand on the same line as the option and not merely somewhere in the help.
    const std::string optionLine =
        result.out.substr(option, result.out.find('\n', option) - option);
    EXPECT_NE(optionLine.find("Version to download (e.g. v1.2.3), defaults to latest"),
              std::string::npos);
    EXPECT_NE(result.out.find("Examples:\n"
                              "  orvex-connect update\n"
                              "  orvex-connect update --version v1.2.3"),
              std::string::npos)
        << result.out;
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, ConfigHelpListsAFlagForEveryQuestion) {
  const RunResult result = run({"config", "--help"});

  ASSERT_EQ(result.exitCode, 0) << result.describe();
  // One literal covers everything from the blank line before "Flags:" to the last example, so
  // adding a flag, rewording a description or moving the column means changing this text too. In
  // the printed help, "\\n" is a backslash and an n for printf, and the "\\" before the line break
  // is the shell's line continuation.
  EXPECT_NE(result.out.find(
                "\n\nFlags:\n"
                "  -h, --help                 help for config\n"
                "      --api-url url          Dunmark WebAPI URL, e.g. https://server:8443\n"
                "      --api-key-file file    File that holds the API key; - reads standard input\n"
                "      --json-dir dir         Path to the JSON directory\n"
                "      --pdf-dir dir          Path to the PDF directory; - leaves it unset\n"
                "      --quarantine-dir dir   Path to the quarantine directory; - leaves it unset\n"
                "\nExamples:\n"
                "  sudo orvex-connect config\n"
                "  printf '%s\\n' \"$KEY\" | sudo orvex-connect config --api-key-file - \\\n"
                "    --api-url https://server:8443 --json-dir /home/pi/jsons --pdf-dir -\n"),
            std::string::npos)
      << result.out;
}

TEST_F(CommandLine, EveryWayOfAskingForHelpPrintsTheSameText) {
  // One row per command. An empty command marks the root, which selects other ways of asking and
  // the root-only checks further down. A row with no facts still has its first line, usage line,
  // help flag and line widths checked.
  const struct {
    std::string command; // empty for the root
    std::string firstLine;
    std::string usage;
    std::vector<std::string> facts; // words (no blanks, so line wrapping cannot split them)
  } cases[] = {
      {"",
       "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the "
       "Dunmark API.",
       "Usage: orvex-connect [command] [flags]",
       {}},
      {"completion",
       "Generate the autocompletion script for a shell",
       "Usage: orvex-connect completion bash|zsh|fish [flags]",
       {"source", "~/.config/fish/completions/orvex-connect.fish"}},
      {"config",
       "Create or update the local configuration",
       "Usage: orvex-connect config [flags]",
       {"/etc/dunmark-orvex-connect.json", "sudo", "--api-url", "--api-key-file", "--json-dir",
        "--pdf-dir", "--quarantine-dir"}},
      {"daemon",
       "Run the file watcher in foreground mode",
       "Usage: orvex-connect daemon [flags]",
       {"/etc/dunmark-orvex-connect.json", "json_dir", "pdf_dir", "quarantine_dir",
        "/var/lib/orvex-connect/state.db", "SIGTERM"}},
      {"help", "Help about any command", "Usage: orvex-connect help [command] [flags]", {}},
      {"install",
       "Install and start the systemd service",
       "Usage: orvex-connect install [flags]",
       {"/etc/systemd/system/orvex-connect.service", "/usr/local/bin/orvex-connect"}},
      {"logs",
       "Show recent service logs and follow output",
       "Usage: orvex-connect logs [flags]",
       {"journalctl", "orvex-connect.service"}},
      {"resend",
       "Upload the given files now",
       "Usage: orvex-connect resend FILE... [flags]",
       {"json_dir", "pdf_dir", "/var/lib/orvex-connect/state.db"}},
      {"restart",
       "Restart the orvex-connect service",
       "Usage: orvex-connect restart [flags]",
       {"systemctl", "orvex-connect.service"}},
      {"start",
       "Start the orvex-connect service",
       "Usage: orvex-connect start [flags]",
       {"systemctl", "orvex-connect.service"}},
      {"status",
       "Show the status of the orvex-connect service",
       "Usage: orvex-connect status [FILE...] [flags]",
       {"systemctl", "orvex-connect.service"}},
      {"stop",
       "Stop the orvex-connect service",
       "Usage: orvex-connect stop [flags]",
       {"systemctl", "orvex-connect.service"}},
      {"uninstall",
       "Remove the service from systemd",
       "Usage: orvex-connect uninstall [flags]",
       {"/etc/systemd/system/orvex-connect.service", "/var/lib/orvex-connect/state.db"}},
      {"update",
       "Download the latest binary and restart the service",
       "Usage: orvex-connect update [flags]",
       {std::string(PackageBaseUrl), "Ed25519", "curl", "/usr/local/bin/orvex-connect"}},
      {"validate",
       "Validate configuration and directory accessibility",
       "Usage: orvex-connect validate [flags]",
       {"/etc/dunmark-orvex-connect.json"}},
      {"version", "Show the installed version", "Usage: orvex-connect version [flags]", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command.empty() ? "(root)" : c.command);
    std::vector<std::vector<std::string>> ways;
    if (c.command.empty()) {
      ways = {{}, {"help"}, {"--help"}, {"-h"}};
    } else {
      // For start these are "help start", "start --help", "start -h", "--help start" and "start
      // extra -h", so the flag must work before the command and after a stray word too. In the row
      // for help the first form becomes "help help", which must describe the help command itself
      // and not print the root's text.
      ways = {{"help", c.command},
              {c.command, "--help"},
              {c.command, "-h"},
              {"--help", c.command},
              {c.command, "extra", "-h"}};
    }
    // This output is the reference for all the others. The loop below runs the same form once
    // more, so it also shows that asking twice gives the same text.
    const RunResult first = run(ways.front());
    ASSERT_EQ(first.exitCode, 0) << first.describe();
    EXPECT_EQ(first.err, "");
    for (const auto &args : ways) {
      const RunResult again = run(args);
      EXPECT_EQ(again.exitCode, 0) << again.describe();
      EXPECT_EQ(again.out, first.out) << "for: " << ::testing::PrintToString(args);
    }
    const std::string &help = first.out;
    // The first line must be followed by a blank line, so a summary that runs on with more words
    // fails.
    EXPECT_TRUE(help.starts_with(c.firstLine + "\n\n")) << help;
    EXPECT_NE(help.find("\n" + c.usage + "\n"), std::string::npos) << help;
    EXPECT_NE(help.find("  -h, --help "), std::string::npos) << help;
    for (const std::string &fact : c.facts) {
      EXPECT_NE(help.find(fact), std::string::npos) << fact << " in:\n" << help;
    }
    if (c.command.empty()) {
      EXPECT_NE(help.find("Aliases (other names the program answers to when installed under "
                          "them):\n  dunmark-orvex-connect, doxc, dmoxc, orvxc\n"),
                std::string::npos)
          << help;
      // Checked with ends_with, so nothing may be printed after this hint.
      EXPECT_TRUE(help.ends_with(
          "\nUse \"orvex-connect [command] --help\" for more information about a command.\n"))
          << help;
    } else {
      // A sentence or two of its own between the short text and the usage line.
      const std::size_t usage = help.find("\nUsage: ");
      // The help begins with the first line, so that length is also the offset where the rest
      // starts. For start the first line has 31 characters, so the usage line must be found beyond
      // offset 71. With no text of its own in between it would be found at offset 32 and fail.
      EXPECT_GT(usage, c.firstLine.size() + 40) << help;
    }
    // The lambda is called on the spot and returns the lines by value. The loop keeps that vector
    // alive until it ends, so line stays a valid reference throughout.
    for (const std::string &line : [&] {
           std::vector<std::string> lines;
           for (std::size_t start = 0, end; start < help.size(); start = end + 1) {
             end = help.find('\n', start);
             lines.push_back(help.substr(start, end - start));
           }
           return lines;
         }()) {
      // The first line is exempt because the root's summary is 97 characters long, and lines with
      // a URL are exempt because a URL cannot be wrapped without breaking it.
      if (line != c.firstLine && line.find("://") == std::string::npos) {
        EXPECT_LE(line.size(), 80u) << line;
      }
    }
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, UnknownCommandNamesItAndSuggestsTheNearest) {
  // The rows fix which names are suggested. "staus" is one insertion away from status and two
  // substitutions from start, and both are listed, in the order of the command table and not by
  // closeness. "STATUS" shows that case does not count. "frobnicate" is near nothing, so both the
  // question and the blank lines around it are gone. The last row shows that --help does not
  // rescue an unknown command: it is still an error.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"staus"},
       "Error: unknown command \"staus\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tstart\n\tstatus\n\nRun 'orvex-connect --help' for usage.\n"},
      {{"instal", "--now"},
       "Error: unknown command \"instal\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tinstall\n\nRun 'orvex-connect --help' for usage.\n"},
      {{"STATUS"},
       "Error: unknown command \"STATUS\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tstatus\n\nRun 'orvex-connect --help' for usage.\n"},
      {{"uni"}, // a prefix of one command only
       "Error: unknown command \"uni\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tuninstall\n\nRun 'orvex-connect --help' for usage.\n"},
      {{"st"}, // a prefix of three
       "Error: unknown command \"st\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tstart\n\tstatus\n\tstop\n\nRun 'orvex-connect --help' for usage.\n"},
      {{"frobnicate"},
       "Error: unknown command \"frobnicate\" for \"orvex-connect\"\n"
       "Run 'orvex-connect --help' for usage.\n"},
      {{"help", "vresion"},
       "Error: unknown command \"vresion\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tversion\n\nRun 'orvex-connect --help' for usage.\n"},
      {{"staus", "--help"},
       "Error: unknown command \"staus\" for \"orvex-connect\"\n\nDid you mean this?\n"
       "\tstart\n\tstatus\n\nRun 'orvex-connect --help' for usage.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    // The whole of stderr is compared, tabs and blank lines included, so an extra suggestion fails
    // just as a missing one does.
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, BadOptionsNameTheOptionAndTheCommand) {
  // The hint on the second line names the command whose help applies, or just the program when the
  // flag came without a command. "--bogus=1" is reported without its value. A flag at the end of
  // the line "needs a value", while one given an empty string "needs a non-empty value", so the
  // two cases must stay distinct. The --json-dir row mixes the spelling with a blank and the one
  // with "=", and they count as the same flag.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"start", "--now"},
       "Error: unknown flag \"--now\" for \"orvex-connect start\"\n"
       "Run 'orvex-connect start --help' for usage.\n"},
      {{"--version"},
       "Error: unknown flag \"--version\" for \"orvex-connect\"\n"
       "Run 'orvex-connect --help' for usage.\n"},
      {{"update", "--bogus=1", "x"},
       "Error: unknown flag \"--bogus\" for \"orvex-connect update\"\n"
       "Run 'orvex-connect update --help' for usage.\n"},
      {{"version", "-v"},
       "Error: unknown flag \"-v\" for \"orvex-connect version\"\n"
       "Run 'orvex-connect version --help' for usage.\n"},
      {{"update", "--version"},
       "Error: flag \"--version\" for \"orvex-connect update\" needs a value\n"
       "Run 'orvex-connect update --help' for usage.\n"},
      {{"config", "--api-key", "secret"}, // the key itself is no flag
       "Error: unknown flag \"--api-key\" for \"orvex-connect config\"\n"
       "Run 'orvex-connect config --help' for usage.\n"},
      {{"config", "--json-dir", "/data/a", "--json-dir=/data/b"},
       "Error: flag \"--json-dir\" for \"orvex-connect config\" given more than once\n"
       "Run 'orvex-connect config --help' for usage.\n"},
      {{"config", "--json-dir", "/data/in", "--pdf-dir"},
       "Error: flag \"--pdf-dir\" for \"orvex-connect config\" needs a value\n"
       "Run 'orvex-connect config --help' for usage.\n"},
      // An empty path or address would keep the stored value without a word.
      {{"config", "--json-dir="},
       "Error: flag \"--json-dir\" for \"orvex-connect config\" needs a non-empty value\n"
       "Run 'orvex-connect config --help' for usage.\n"},
      {{"config", "--api-url", "http://server", "--api-key-file", ""},
       "Error: flag \"--api-key-file\" for \"orvex-connect config\" needs a non-empty value\n"
       "Run 'orvex-connect config --help' for usage.\n"},
      {{"config", "--pdf-dir", "", "--json-dir", "/data/in"},
       "Error: flag \"--pdf-dir\" for \"orvex-connect config\" needs a non-empty value\n"
       "Run 'orvex-connect config --help' for usage.\n"},
      {{"completion"},
       "Error: no shell given for \"orvex-connect completion\" (bash, zsh or fish)\n"
       "Run 'orvex-connect completion --help' for usage.\n"},
      {{"completion", "tcsh"},
       "Error: unknown shell \"tcsh\" for \"orvex-connect completion\" (bash, zsh or fish)\n"
       "Run 'orvex-connect completion --help' for usage.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult result = run(c.args);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    // Since the text must match in full, the row with --api-key also shows that the word after the
    // unknown flag, which could be a real key, is not echoed.
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(noToolRan());
}

TEST_F(CommandLine, ExtraPositionalWordsAreIgnored) {
  const std::string versionText = "orvex-connect Version: " + std::string(Version) +
                                  "\nArchitecture: linux/" + std::string(Architecture) + "\n";
  // After "--" every word is positional, so "--not-an-option" is ignored like any other extra
  // word, although an unknown flag such as "version -v" is an error. A lone "-" counts as a word
  // too, not as a flag with no name.
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"version", "extra"}, {"version", "--", "--not-an-option"}, {"version", "-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult result = run(args);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.out, versionText);
  }
}

TEST_F(CommandLine, CompletionPrintsAShellScript) {
  const RunResult result = run({"completion", "bash"});

  EXPECT_EQ(result.exitCode, 0) << result.describe();
  // complete is the bash builtin that registers completions for a command, so a script without it
  // would define things but have no effect at the prompt.
  EXPECT_NE(result.out.find("complete "), std::string::npos) << result.out;
  // A sample of the command names, enough to show that the script offers the program's commands.
  // The script is not run here.
  for (const char *word : {"install", "update", "uninstall", "logs"}) {
    EXPECT_NE(result.out.find(word), std::string::npos) << word;
  }
}

} // namespace
} // namespace orvex
