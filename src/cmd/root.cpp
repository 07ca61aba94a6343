#include "cmd/root.hpp"

#include "cmd/framework.hpp"
#include "internal/mapper.hpp"
#include "internal/prompt.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvex::cmd {

const Command rootCmd{
    .use = "orvex-connect",
    .aliases = {"dunmark-orvex-connect", "doxc", "dmoxc", "orvxc"},
    .shortText = "Watches directories and uploads files to APIs",
    .longText = "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to "
                "the Dunmark API.",
};

const std::vector<const Command *> &SubCommands() {
  static const std::vector<const Command *> commands = [] {
    // The table's commands in the order they are attached, then the framework's own two.
    std::vector<const Command *> list = {&configCmd,  &daemonCmd,    &installCmd,   &logsCmd,
                                         &restartCmd, &resendCmd,    &startCmd,     &statusCmd,
                                         &stopCmd,    &uninstallCmd, &updateCmd,    &validateCmd,
                                         &versionCmd, &helpCmd,      &completionCmd};
    std::ranges::stable_sort(list, {}, &Command::use);
    return list;
  }();
  return commands;
}

const Command *FindCommand(std::string_view name) {
  for (const Command *command : SubCommands()) {
    if (command->use == name) {
      return command;
    }
  }
  return nullptr;
}

void failUsage(const UsageError &error) {
  std::fflush(stdout);
  std::fputs(FormatUsageError(error).c_str(), stderr);
  exitWith(1);
}

void runShownOrExit(const std::string &program, const std::vector<std::string> &args) {
  // The program speaks for itself on the terminal; a failure only changes the exit status.
  if (!process::Run(program, args, process::Output::Shown)) {
    exitWith(1);
  }
}

void exitWith(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: other threads may still run, and static destructors must not race them.
  ::_exit(status);
}

int Execute(int argc, char **argv) {
  // A reader that goes away (`daemon | head -n 1`, a closed terminal) must not end the process
  // halfway through its work: a write to it then fails and is dropped. Children get the
  // default action back (the process launcher resets every signal).
  ::signal(SIGPIPE, SIG_IGN);

  // The process-wide objects exist before any command runs.
  log::Default();
  stdinReader();
  InitMapper();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = ParseCommandLine(rootCmd, SubCommands(), args);
  if (!parsed) {
    std::fputs(FormatUsageError(parsed.error()).c_str(), stderr);
    return 1;
  }
  const Command &command = *parsed->command;
  if (parsed->help || &command == &rootCmd) {
    std::fputs(HelpText(command).c_str(), stdout);
  } else {
    for (const auto &[option, value] : parsed->values) {
      *option->value = value;
    }
    command.run(parsed->arguments);
  }
  std::cout.flush();
  std::fflush(stdout);
  return 0;
}

} // namespace orvex::cmd
