/*
 * Turns the words of a command line into an Invocation (command, option values, positional words,
 * help flag) or into a UsageError with text ready to print. ParseCommandLine walks the words once;
 * a name that matches no command goes through UnknownCommand, which collects near matches by edit
 * distance. Nothing is run or printed here: Execute stores the values and calls the command, and
 * FormatUsageError builds the text that callers write out.
 */
#include "cmd/framework.hpp"

#include <algorithm>
#include <cctype>

namespace orvex::cmd {
namespace {

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Levenshtein distance: insertions, deletions and substitutions of one byte each.
std::size_t editDistance(std::string_view from, std::string_view to) {
  // Two rows of the distance table are enough: previous[j] is the cost of turning the first i-1
  // bytes of `from` into the first j bytes of `to`, and current is the row for i.
  std::vector<std::size_t> previous(to.size() + 1);
  std::vector<std::size_t> current(to.size() + 1);
  for (std::size_t j = 0; j <= to.size(); ++j) {
    previous[j] = j;
  }
  for (std::size_t i = 1; i <= from.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (from[i - 1] == to[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    // The finished row becomes previous, which is why the result is read from there; with an empty
    // `from` the loop never runs and the answer is to.size().
    std::swap(previous, current);
  }
  return previous[to.size()];
}

} // namespace

// The help placeholder decides the kind, so changing an option's valueName also changes whether
// ParseCommandLine accepts an empty value for it.
ValueKind KindOf(const StringOption &option) {
  if (option.valueName == "dir") {
    return ValueKind::Directory;
  }
  if (option.valueName == "file") {
    return ValueKind::File;
  }
  return option.valueName == "url" ? ValueKind::Url : ValueKind::Text;
}

std::vector<std::string> SuggestCommands(std::span<const Command *const> subCommands,
                                         std::string_view typed) {
  const std::string word = lowerCase(typed);
  std::vector<std::string> names;
  for (const Command *command : subCommands) {
    const std::string name = lowerCase(command->use);
    // "stauts" is two substitutions from "status" and is suggested; "up" is four insertions from
    // "update" and is found only as a prefix. An empty word is a prefix of every name, so it is
    // kept out of that test.
    if (editDistance(word, name) <= 2 || (!word.empty() && name.starts_with(word))) {
      names.push_back(command->use);
    }
  }
  return names;
}

UsageError UnknownCommand(const Command &root, std::span<const Command *const> subCommands,
                          std::string_view typed) {
  std::string message = "unknown command \"";
  message += typed;
  message += "\" for \"" + root.use + "\"";
  return UsageError{std::move(message), SuggestCommands(subCommands, typed), root.use};
}

std::expected<Invocation, UsageError>
ParseCommandLine(const Command &root, std::span<const Command *const> subCommands, Arguments args) {
  // The values hold pointers into the options of the chosen command, so the Command records must
  // outlive the result.
  Invocation invocation;
  invocation.command = &root;
  bool onlyPositional = false; // after "--"
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // A lone "-" and an empty word count as positional.
    const bool option = !onlyPositional && arg.size() > 1 && arg.front() == '-';
    if (!option) {
      // The first positional word selects the command by its exact name, and later ones become its
      // arguments. This also holds after "--", which does not itself stand in for the command.
      if (invocation.command != &root) {
        invocation.arguments.push_back(arg);
      } else {
        const auto found = std::ranges::find_if(
            subCommands, [&](const Command *command) { return command->use == arg; });
        if (found == subCommands.end()) {
          return std::unexpected(UnknownCommand(root, subCommands, arg));
        }
        invocation.command = *found;
      }
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after a help flag, so "--help status" still selects status, and a later
      // unknown flag is still an error.
      invocation.help = true;
      continue;
    }
    const std::string path = CommandPath(*invocation.command, root);
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    // Options are looked up in the command chosen so far, so a command's flag given before its
    // name is searched for in the root and refused.
    const auto &options = invocation.command->options;
    const auto known = std::ranges::find_if(
        options, [&](const StringOption &candidate) { return candidate.name == name; });
    if (!name.starts_with("--") || known == options.end()) {
      return std::unexpected(
          UsageError{"unknown flag \"" + name + "\" for \"" + path + "\"", {}, path});
    }
    // Occurrences are compared by the option's address. For LastWins each one is appended, and the
    // later value wins because Execute assigns them in order.
    if (known->repeated == Repeated::Refused &&
        std::ranges::find(invocation.values, &*known, [](const auto &given) {
          return given.first;
        }) != invocation.values.end()) {
      return std::unexpected(
          UsageError{"flag \"" + name + "\" for \"" + path + "\" given more than once", {}, path});
    }
    if (equals != std::string::npos) {
      // Only the first '=' splits, so "--version=a=b" gives the value "a=b".
      invocation.values.emplace_back(&*known, arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // As in the common Go flag parser, the next word is the value whatever it looks like.
      invocation.values.emplace_back(&*known, args[++i]);
    } else {
      return std::unexpected(
          UsageError{"flag \"" + name + "\" for \"" + path + "\" needs a value", {}, path});
    }
    // An empty value passes only for the Text kind.
    if (invocation.values.back().second.empty() && KindOf(*known) != ValueKind::Text) {
      return std::unexpected(UsageError{
          "flag \"" + name + "\" for \"" + path + "\" needs a non-empty value", {}, path});
    }
  }
  return invocation;
}

std::string FormatUsageError(const UsageError &error) {
  std::string text = "Error: " + error.message + "\n";
  if (!error.suggestions.empty()) {
    text += "\nDid you mean this?\n";
    for (const std::string &name : error.suggestions) {
      text += "\t" + name + "\n";
    }
    text += "\n";
  }
  return text + "Run '" + error.helpCommand + " --help' for usage.\n";
}

} // namespace orvex::cmd
