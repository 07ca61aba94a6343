// The command table: the root command and the registration of every sub-command.
#pragma once

#include <CLI/CLI.hpp>

namespace orvex::cmd {

// Parses the arguments, runs one command and returns the process exit status.
int Execute(int argc, char **argv);

// Each command file attaches its command to the root; called in table order.
void registerConfig(CLI::App &root);
void registerDaemon(CLI::App &root);
void registerInstall(CLI::App &root);
void registerLogs(CLI::App &root);
void registerRestart(CLI::App &root);
void registerStart(CLI::App &root);
void registerStatus(CLI::App &root);
void registerStop(CLI::App &root);
void registerUninstall(CLI::App &root);
void registerUpdate(CLI::App &root);
void registerValidate(CLI::App &root);
void registerVersion(CLI::App &root);

// Adds a sub-command that takes no options and ignores extra positional arguments.
CLI::App *addCommand(CLI::App &root, std::string name, std::string shortText);

// Ends the process with `status` once the current command has run (flushes stdout first).
[[noreturn]] void exitWith(int status);

} // namespace orvex::cmd
