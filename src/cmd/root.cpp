#include "cmd/root.hpp"

#include "internal/helper.hpp"
#include "internal/log.hpp"
#include "internal/mapper.hpp"
#include "internal/process.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <list>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvex::cmd {
namespace {

constexpr const char *kUse = "orvex-connect";
constexpr const char *kLong =
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the "
    "Dunmark API.";
constexpr const char *kAliases = "orvex-connect, dunmark-orvex-connect, doxc, dmoxc, orvxc";

std::string bashCompletion(const CLI::App &root) {
  std::string words;
  for (const CLI::App *sub : root.get_subcommands({})) {
    words += (words.empty() ? "" : " ") + sub->get_name();
  }
  return "# bash completion for orvex-connect\n"
         "_orvex_connect() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         words +
         " --help\" -- \"$cur\"))\n"
         "  elif [ \"${COMP_WORDS[1]}\" = update ]; then\n"
         "    COMPREPLY=($(compgen -W \"--version --help\" -- \"$cur\"))\n"
         "  elif [ \"${COMP_WORDS[1]}\" = help ] || [ \"${COMP_WORDS[1]}\" = completion ]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         words +
         "\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -W \"--help\" -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -F _orvex_connect orvex-connect dunmark-orvex-connect doxc dmoxc orvxc\n";
}

std::string zshCompletion(const CLI::App &root) {
  std::string words;
  for (const CLI::App *sub : root.get_subcommands({})) {
    words += " '" + sub->get_name() + ":" + sub->get_description() + "'";
  }
  return "#compdef orvex-connect dunmark-orvex-connect doxc dmoxc orvxc\n"
         "_arguments '1: :((" +
         words + "))' '*::arg:->args'\n";
}

std::string fishCompletion(const CLI::App &root) {
  std::string out;
  for (const CLI::App *sub : root.get_subcommands({})) {
    out += "complete -c orvex-connect -n __fish_use_subcommand -f -a " + sub->get_name() + " -d '" +
           sub->get_description() + "'\n";
  }
  out += "complete -c orvex-connect -n '__fish_seen_subcommand_from update' -l version -r\n";
  return out;
}

void registerHelp(CLI::App &root) {
  auto *help = root.add_subcommand("help", "Help about any command");
  static std::vector<std::string> topicStorage;
  auto *topic = &topicStorage;
  help->add_option("command", *topic, "The command to describe");
  help->callback([&root, topic] {
    const CLI::App *target = &root;
    if (!topic->empty()) {
      try {
        target = root.get_subcommand(topic->front());
      } catch (const CLI::OptionNotFound &) {
        std::cerr << "Unknown help topic \"" << topic->front() << "\"\n";
        exitWith(1);
      }
    }
    std::cout << target->help() << std::flush;
  });
}

void registerCompletion(CLI::App &root) {
  auto *completion =
      root.add_subcommand("completion", "Generate the autocompletion script for a shell");
  static std::string shellStorage = "bash";
  auto *shell = &shellStorage;
  completion->add_option("shell", *shell, "bash, zsh or fish (default bash)")
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  completion->callback([&root, shell] {
    if (*shell == "zsh") {
      std::cout << zshCompletion(root);
    } else if (*shell == "fish") {
      std::cout << fishCompletion(root);
    } else {
      std::cout << bashCompletion(root);
    }
    std::cout << std::flush;
  });
}

} // namespace

// Attaches one command record; extra positional words are accepted and ignored, unknown
// options still fail.
static void attach(CLI::App &root, const Command &command) {
  CLI::App *sub = root.add_subcommand(command.use, command.shortText);
  static std::list<std::vector<std::string>> ignored; // one per command, for the process
  sub->add_option("args", ignored.emplace_back())->group("");
  for (const StringOption &option : command.options) {
    sub->add_option(option.name, *option.value, option.help);
  }
  if (!command.example.empty()) {
    // The framework has no example field; the footer carries the example text.
    sub->footer("Examples:\n" + command.example);
  }
  sub->callback(command.run);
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

  CLI::App root(kLong, kUse);
  root.require_subcommand(0, 1);

  for (const Command *command :
       {&configCmd, &daemonCmd, &installCmd, &logsCmd, &restartCmd, &startCmd, &statusCmd, &stopCmd,
        &uninstallCmd, &updateCmd, &validateCmd, &versionCmd}) {
    attach(root, *command);
  }
  registerHelp(root);
  registerCompletion(root);
  // Set last: sub-commands copy the root's footer when they are added.
  root.footer(std::string("Aliases:\n  ") + kAliases);

  // "--option=" means an empty value; the parser would take it as a missing one.
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--") && arg.size() > 3 && arg.ends_with('=') &&
        arg.find('=') == arg.size() - 1) {
      args.emplace_back("");
      args.emplace_back(arg.substr(0, arg.size() - 1));
    } else {
      args.emplace_back(arg);
    }
  }

  try {
    root.parse(std::move(args));
  } catch (const CLI::ParseError &error) {
    const int status = root.exit(error, std::cout, std::cerr);
    std::cout.flush();
    return status == 0 ? 0 : 1;
  }
  if (root.get_subcommands().empty()) {
    std::cout << root.help() << std::flush;
  }
  std::cout.flush();
  return 0;
}

} // namespace orvex::cmd
