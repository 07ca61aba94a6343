// The command-line framework behind the command table: parsing, usage errors and help texts.
#pragma once

#include "cmd/root.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::cmd {

// What one command line asks for.
struct Invocation {
  const Command *command = nullptr; // the root when no sub-command is named
  bool help = false;                // -h or --help anywhere before "--"
  // Option values in command-line order; a later value of the same option wins.
  std::vector<std::pair<const StringOption *, std::string>> values;
  std::vector<std::string> arguments; // positional words after the command's name
};

// A mistake on the command line, reported as "Error: <message>" with a pointer to the help.
struct UsageError {
  std::string message;
  std::vector<std::string> suggestions; // nearest command names, for an unknown command
  std::string helpCommand;              // whose "--help" the hint names
};

// What an option's value is, told by its placeholder ("dir", "file", "url"): completion
// offers directories or files for a path, and the parser refuses an empty address or path,
// which would silently keep the stored value.
enum class ValueKind { Text, Url, File, Directory };
ValueKind KindOf(const StringOption &option);

// Matches `args` (without the program name) against the root and its sub-commands. Options
// may stand anywhere; "--opt value" and "--opt=value" both work, and everything after "--"
// is positional. Extra positional words are kept for the command to ignore. An empty value
// is refused for options that name an address or a path.
std::expected<Invocation, UsageError>
ParseCommandLine(const Command &root, std::span<const Command *const> subCommands, Arguments args);

// Names within two edits of `typed` or starting with it, in table order; letter case does
// not count.
std::vector<std::string> SuggestCommands(std::span<const Command *const> subCommands,
                                         std::string_view typed);

// The unknown-command error for `typed`, with suggestions.
UsageError UnknownCommand(const Command &root, std::span<const Command *const> subCommands,
                          std::string_view typed);

// The text for standard error: the message, the suggestions, then how to get help.
std::string FormatUsageError(const UsageError &error);

// Prints the error to standard error and ends the process with status 1.
[[noreturn]] void failUsage(const UsageError &error);

// "orvex-connect" for the root, "orvex-connect update" for a sub-command.
std::string CommandPath(const Command &command, const Command &root = rootCmd);

// The help of the root or of one sub-command, the same for every way of asking.
std::string HelpText(const Command &command);

// The root's sub-command of that name, or nullptr.
const Command *FindCommand(std::string_view name);

} // namespace orvex::cmd
