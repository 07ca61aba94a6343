// The command table: one record per command, attached to the root in table order.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvex::cmd {

// The positional words after a command's name and options.
using Arguments = std::span<const std::string>;

// What a second occurrence of an option does: the later value wins, as with the common flag
// parsers (a wrapper's default can be overridden), or it is a usage error, where a wrong guess
// would be saved.
enum class Repeated { LastWins, Refused };

// A string option with a long name only, e.g. "--version".
struct StringOption {
  std::string name;
  std::optional<std::string> *value; // set when the option is given, even to ""
  std::string help;
  std::string valueName = "string"; // the value's placeholder in the help
  Repeated repeated = Repeated::LastWins;
};

// A command record as the command-line framework sees it.
struct Command {
  std::string use;
  std::vector<std::string> aliases = {}; // the root's only
  std::string shortText = {};
  std::string longText = {}; // the root's only
  std::string example = {};
  std::function<void(Arguments)> run = {}; // the root has none
  std::vector<StringOption> options = {};
  // Help additions, not part of the record: the words after the name in the usage line, and
  // a sentence or two on what the command reads, writes or runs.
  std::string arguments = {};
  std::string touches = {};
};

// The command records, one per command file; help and completion come with the framework.
extern const Command rootCmd, completionCmd, configCmd, daemonCmd, helpCmd, installCmd, logsCmd,
    resendCmd, restartCmd, startCmd, statusCmd, stopCmd, uninstallCmd, updateCmd, validateCmd,
    versionCmd;

// The root's sub-commands ordered by name, as help and completion list them.
const std::vector<const Command *> &SubCommands();

// Parses the arguments, runs one command and returns the process exit status.
int Execute(int argc, char **argv);

// Ends the process with `status` once the current command has run (flushes stdout first).
[[noreturn]] void exitWith(int status);

// Runs a service program with its output shown; ends the process with 1 when it fails.
void runShownOrExit(const std::string &program, const std::vector<std::string> &args);

} // namespace orvex::cmd
