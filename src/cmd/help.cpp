/*
 * Builds the help texts as strings from the command records, for the help command as well as for
 * -h and --help. The root gets its aliases and a table of sub-commands; any other command gets its
 * touches text, usage line, flags and example. Tables are laid out in two passes, the first
 * measuring the widest left cell and the second padding to it.
 */
#include "cmd/framework.hpp"

#include <algorithm>
#include <cstdio>

namespace orvex::cmd {
namespace {

constexpr std::size_t Width = 80;

// Fills lines up to Width columns, breaking at blanks; a word longer than that stands alone.
std::string wrap(std::string_view text) {
  std::string out;
  std::size_t column = 0;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    // For the last word find returns npos, so the word takes the whole rest and the empty view
    // ends the loop.
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    // The joining blank counts too: at column 75 a 4-byte word ends at 80 and stays, while a
    // 5-byte word would reach 81 and starts a new line. At column 0 there is no break, so an
    // overlong first word leaves no empty line above it.
    if (column > 0 && column + 1 + word.size() > Width) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

std::string rootHelp() {
  std::string text = rootCmd.longText + "\n\nUsage: " + rootCmd.use + " [command] [flags]\n\n";
  text += "Aliases (other names the program answers to when installed under them):\n  ";
  for (std::size_t i = 0; i < rootCmd.aliases.size(); ++i) {
    text += (i == 0 ? "" : ", ") + rootCmd.aliases[i];
  }
  text += "\n\nAvailable Commands:\n";
  std::size_t width = 0;
  for (const Command *command : SubCommands()) {
    width = std::max(width, command->use.size());
  }
  for (const Command *command : SubCommands()) {
    // The subtraction cannot wrap around, since width is the maximum over the same list. With a
    // width of 10, "help" is followed by 10 - 4 + 2 = 8 blanks.
    text += "  " + command->use + std::string(width - command->use.size() + 2, ' ') +
            command->shortText + "\n";
  }
  text += "\nFlags:\n  -h, --help   help for " + rootCmd.use + "\n\n";
  text += "Use \"" + rootCmd.use + " [command] --help\" for more information about a command.\n";
  return text;
}

std::string flagsHelp(const Command &command) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"  -h, --help", "help for " + command.use}};
  for (const StringOption &option : command.options) {
    // Six blanks stand where "  -h, " does in the first row, so the long names line up.
    rows.emplace_back("      " + option.name + " " + option.valueName, option.help);
  }
  std::size_t width = 0;
  for (const auto &[left, right] : rows) {
    width = std::max(width, left.size());
  }
  std::string text = "Flags:\n";
  for (const auto &[left, right] : rows) {
    // For update the widest left cell has 22 characters and "  -h, --help" has 12, which gives 22
    // - 12 + 3 = 13 blanks.
    text += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return text;
}

} // namespace

std::string CommandPath(const Command &command, const Command &root) {
  // Records are compared by address, so a copy of the root would be named like a sub-command.
  return &command == &root ? root.use : root.use + " " + command.use;
}

std::string HelpText(const Command &command) {
  if (&command == &rootCmd) {
    return rootHelp();
  }
  std::string text = command.shortText + "\n\n";
  if (!command.touches.empty()) {
    text += wrap(command.touches) + "\n\n";
  }
  text += "Usage: ";
  text += CommandPath(command);
  text += (command.arguments.empty() ? "" : " " + command.arguments) + " [flags]\n\n";
  text += flagsHelp(command);
  if (!command.example.empty()) {
    text += "\nExamples:\n" + command.example + "\n";
  }
  return text;
}

const Command helpCmd{
    .use = "help",
    .shortText = "Help about any command",
    .run =
        [](Arguments args) {
          const Command *topic = &rootCmd;
          if (!args.empty()) {
            topic = FindCommand(args.front());
            if (topic == nullptr) {
              // failUsage does not return, so topic is not null when it is dereferenced below.
              failUsage(UnknownCommand(rootCmd, SubCommands(), args.front()));
            }
          }
          std::fputs(HelpText(*topic).c_str(), stdout);
        },
    .arguments = "[command]",
    .touches = "Shows the help of the given command, or of orvex-connect itself without one: the "
               "same text as \"orvex-connect [command] --help\". Reads and changes nothing.",
};

} // namespace orvex::cmd
