// The command table: one record per command, attached to the root in table order.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvex::cmd {

// A string option with a long name only, e.g. "--version".
struct StringOption {
  std::string name;
  std::string *value;
  std::string help;
};

// The fields of a command record that are handed to the command-line framework.
struct Command {
  std::string use;
  std::string shortText;
  std::function<void()> run; // positional arguments are accepted and ignored
  std::vector<StringOption> options = {};
  std::string example = {};
};

// The command records, one per command file.
extern const Command configCmd, daemonCmd, installCmd, logsCmd, restartCmd, startCmd, statusCmd,
    stopCmd, uninstallCmd, updateCmd, validateCmd, versionCmd;

// Parses the arguments, runs one command and returns the process exit status.
int Execute(int argc, char **argv);

// Ends the process with `status` once the current command has run (flushes stdout first).
[[noreturn]] void exitWith(int status);

// Runs a service program with its output shown; ends the process with 1 when it fails.
void runShownOrExit(const std::string &program, const std::vector<std::string> &args);

} // namespace orvex::cmd
