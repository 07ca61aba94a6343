/*
 * Builds shell completion scripts for bash, zsh and fish from the live command table, so a
 * sub-command or option added there is completed without touching the templates. Small helpers
 * turn the table into word lists, one builder per shell formats them as that shell's case arms or
 * complete lines, and fill() puts them into the shell's template. The command's run handler picks
 * the builder by its first argument and prints the finished script to standard output. Nothing is
 * cached: the builders read the table on each call, and two commands, help and completion, are
 * recognised by the address of their objects.
 */
#include "cmd/framework.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <variant>

namespace orvex::cmd {
namespace {

// The scripts below are templates: "{{name}}" within a line is replaced by text, and a line
// that holds nothing but "{{name}}" by lines, each indented as that line (no lines remove it).
// Every list of options with a value is non-empty: update's --version and config's flags take
// one, and config has a directory and a file among them, so the case arms that match them are
// never empty.

constexpr std::string_view BashScript = R"script(# bash completion for {{program}}
# Load it with: source <({{program}} completion bash)

# File names (-f) or directories (-d) that start with $2, inserted as file names: quoted
# where needed, a directory with its "/".
_orvex_connect_paths() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

_orvex_connect() {
  local -a words=("${COMP_WORDS[@]}")
  local last=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} candidates=''
  local command='' word i
  local -a rest=()
  for ((i = 1; i < last; i++)); do
    word=${words[i]}
    case $word in
      {{valueOptions}}) [[ ${words[i + 1]} == = ]] && ((i++)); ((i++)) ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=$word; else rest+=("$word"); fi ;;
    esac
  done
  # "--json-dir=/tm" reaches the function as "--json-dir", "=" and "/tm".
  local option=${words[last - 1]}
  if [[ $cur == = ]]; then
    cur=''
  elif [[ $option == = ]]; then
    option=${words[last - 2]}
  fi
  case $option in
    {{directoryOptions}}) _orvex_connect_paths -d "$cur"; return ;;
    {{fileOptions}}) _orvex_connect_paths -f "$cur"; return ;;
    {{valueOptions}}) COMPREPLY=(); return ;;
  esac
  if [[ $cur == -* ]]; then
    case $command in
      {{flagCases}}
      *) candidates='--help' ;;
    esac
  else
    case $command in
      '') candidates='{{commands}}' ;;
      {{positionalCases}}
    esac
  fi
  COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}
complete -F _orvex_connect {{names}}
)script";

// The words array counts from 1 in zsh, so the scan for the command starts at 2, after the program
// name. "--json-dir=/tm" stays one word here, unlike in bash, and falls under the "-*" arm without
// skipping the next word. The arrays names and labels are matched by position, so both must keep
// table order. The block at the end serves both ways of loading: as an autoloaded file the body
// runs as the function itself and must call the definition it has just made, while a sourced
// script registers it with compdef.
constexpr std::string_view ZshScript = R"script(#compdef {{names}}
# zsh completion for {{program}}
# Load it with: source <({{program}} completion zsh) after compinit,
# or save it as _orvex-connect in a directory of $fpath.
_orvex-connect() {
  local -a names=({{commands}})
  local -a labels=({{labels}})
  local last=$CURRENT cur=${words[CURRENT]}
  local command='' word i
  local -a rest=()
  for ((i = 2; i < last; i++)); do
    word=${words[i]}
    case $word in
      {{valueOptions}}) ((i++)) ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=$word; else rest+=("$word"); fi ;;
    esac
  done
  local option=${words[last - 1]}
  # "--json-dir=/tm": the value is completed after the "=".
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    compset -P '*='
  fi
  case $option in
    {{directoryOptions}}) _files -/; return ;;
    {{fileOptions}}) _files; return ;;
    {{valueOptions}}) return 1 ;;
  esac
  if [[ $cur == -* ]]; then
    case $command in
      {{flagCases}}
      *) compadd -- --help ;;
    esac
    return
  fi
  case $command in
    '') compadd -l -d labels -- $names ;;
    {{positionalCases}}
    *) return 1 ;;
  esac
}
if [[ ${funcstack[1]} == _orvex-connect ]]; then
  _orvex-connect "$@"
elif (($+functions[compdef])); then
  compdef _orvex-connect {{names}}
fi
)script";

// fish has no single completion function here: each complete line carries a condition that is
// tested as the user types. __orvex_connect_words_are compares all finished words, so without
// arguments it holds only before a command is given, and with "help" only directly after that
// word. __orvex_connect_using looks at the first word alone and stays true for the rest of the
// line. The plain "-f" line turns file names off for the program, so lines that want them must ask
// with -F.
constexpr std::string_view FishScript = R"script(# fish completion for {{program}}
# Load it with: {{program}} completion fish | source

# The words after the program name, without options and their values.
function __orvex_connect_words
    set -l skip 0
    for word in (commandline -opc)[2..-1]
        if test $skip = 1
            set skip 0
        else if contains -- $word {{valueOptions}}
            set skip 1
        else if not string match -q -- '-*' $word
            echo $word
        end
    end
end

function __orvex_connect_words_are
    set -l words (__orvex_connect_words)
    test "$words" = "$argv"
end

function __orvex_connect_using
    set -l words (__orvex_connect_words)
    test "$words[1]" = "$argv[1]"
end

# Directories that complete the value being typed, after "--json-dir=" too.
function __orvex_connect_directories
    __fish_complete_directories (commandline -ct | string replace -r -- '^--[^=]*=' '')
end

complete -c {{program}} -f
complete -c {{program}} -s h -l help -d 'Show the help'
{{commandLines}}
{{commandDetailLines}}
{{aliasLines}}
)script";

using Lines = std::vector<std::string>;

// One variable part of a template: text within a line, or whole lines.
struct Part {
  // The placeholder's name without its braces.
  std::string_view name;
  // The alternative held decides where the part may stand: a string is used within a line, Lines
  // only where the placeholder is alone on its line.
  std::variant<std::string, Lines> value;
};

// Returns nullptr for an unknown name. The pointer leads into the caller's list and is good only
// as long as that list, which covers the whole call of fill().
const Part *findPart(std::initializer_list<Part> parts, std::string_view name) {
  const auto found = std::ranges::find(parts, name, &Part::name);
  return found == parts.end() ? nullptr : found;
}

// Works through the template line by line and ends each output line with a newline. Inserted text
// is not scanned again, so a "{{" in a help text would come out unchanged.
std::string fill(std::string_view text, std::initializer_list<Part> parts) {
  std::string out;
  while (!text.empty()) {
    const std::size_t lineEnd = text.find('\n');
    const std::string_view line = text.substr(0, lineEnd);
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end,
    // hence the separate case.
    text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);

    // A blank line has no first non-space character; min turns npos into the line's length, which
    // leaves an empty body.
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    const std::string_view body = line.substr(indent);
    // The two markers share no character, so a body that passes has at least four and the
    // subtraction below cannot wrap. A line like "{{a}} {{b}}" passes too, but "a}} {{b" names no
    // part and the line goes on to the inline replacement.
    if (body.starts_with("{{") && body.ends_with("}}")) {
      const Part *part = findPart(parts, body.substr(2, body.size() - 4));
      if (part != nullptr && std::holds_alternative<Lines>(part->value)) {
        for (const std::string &each : std::get<Lines>(part->value)) {
          out.append(line.substr(0, indent));
          out += each + "\n";
        }
        // Skips the newline added at the end of the outer loop, so an empty list leaves no blank
        // line behind.
        continue;
      }
    }
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t open = line.find("{{", at);
      // A missing "{{" passes its npos on to close, so one test below covers both a line without
      // placeholders and one that is never closed.
      const std::size_t close = open == std::string_view::npos ? open : line.find("}}", open);
      if (close == std::string_view::npos) {
        out.append(line.substr(at));
        break;
      }
      out.append(line.substr(at, open - at));
      // In "complete -c {{program}} -f" open is 12 and close is 21, so the name is the 7
      // characters from 14, and the scan resumes at 23.
      const std::string_view name = line.substr(open + 2, close - open - 2);
      const Part *part = findPart(parts, name);
      if (part != nullptr && std::holds_alternative<std::string>(part->value)) {
        out += std::get<std::string>(part->value);
      } else {
        // An unknown name, or a Lines part used within a line, is left in the output as written,
        // braces included.
        out.append(line.substr(open, close + 2 - open));
      }
      at = close + 2;
    }
    out += '\n';
  }
  return out;
}

// Whether a command's positional words are files ("FILE..." in its usage line).
bool takesFiles(const Command &command) {
  // A case-sensitive substring test on the usage text: rewording a command's arguments changes
  // what its completion offers.
  return command.arguments.find("FILE") != std::string::npos;
}

// The options of every command whose value is of that kind, e.g. "--json-dir".
std::vector<std::string> optionsOfKind(ValueKind kind) {
  std::vector<std::string> names;
  for (const Command *command : SubCommands()) {
    for (const StringOption &option : command->options) {
      if (KindOf(option) == kind) {
        names.push_back(option.name);
      }
    }
  }
  return names;
}

// The words completed in the first positional place of a command, if any.
std::vector<std::string> positionalWords(const Command &command) {
  std::vector<std::string> words;
  // Identity is tested by address, so this works for the objects in the command table and not for
  // a copy of one.
  if (&command == &helpCmd) {
    for (const Command *sub : SubCommands()) {
      words.push_back(sub->use);
    }
  } else if (&command == &completionCmd) {
    // These words repeat the shells that completionCmd's run handler accepts; a new shell has to
    // be added in both places.
    words = {"bash", "zsh", "fish"};
  }
  return words;
}

std::string join(const std::vector<std::string> &words, std::string_view separator) {
  std::string text;
  for (const std::string &word : words) {
    // The separator goes in only once there is text, so an empty list gives an empty string.
    text += (text.empty() ? "" : std::string(separator)) + word;
  }
  return text;
}

// Every name the program answers to, its own first.
std::string programNames() {
  return rootCmd.use + " " + join(rootCmd.aliases, " ");
}

// The options that take a value ("--version"), of every command.
std::vector<std::string> valueOptions() {
  std::vector<std::string> names;
  for (const Command *command : SubCommands()) {
    for (const StringOption &option : command->options) {
      names.push_back(option.name);
    }
  }
  return names;
}

// Quotes for bash and zsh, where nothing can be escaped inside single quotes: a quote closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string singleQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// fish's single quotes know two escapes: \' and \\.
std::string fishQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "'";
}

// Keeps table order, which zsh relies on to pair each name with its label.
std::string commandNames() {
  std::vector<std::string> names;
  for (const Command *command : SubCommands()) {
    names.push_back(command->use);
  }
  return join(names, " ");
}

// Starts with --help, which is not among the command's own options, so the result is never empty.
// The names are inserted without quoting and must be plain words.
std::string flagWords(const Command &command) {
  std::string words = "--help";
  for (const StringOption &option : command.options) {
    words += " " + option.name;
  }
  return words;
}

std::string bashScript() {
  Lines flagCases;
  Lines positionalCases;
  for (const Command *command : SubCommands()) {
    // A command without options gets no arm and falls to the template's "*" arm, which offers
    // --help.
    if (!command->options.empty()) {
      flagCases.push_back(command->use + ") candidates='" + flagWords(*command) + "' ;;");
    }
    if (takesFiles(*command)) {
      // Returns at once, because the compgen line at the end of the function would overwrite the
      // file names. There is no check of the position: every word may be a file.
      positionalCases.push_back(command->use + ") _orvex_connect_paths -f \"$cur\"; return ;;");
    } else if (const auto words = positionalWords(*command); !words.empty()) {
      // The test on rest limits the words to the first place after the command; later, candidates
      // stays empty and nothing is offered.
      positionalCases.push_back(command->use + ") ((${#rest[@]} == 0)) && candidates='" +
                                join(words, " ") + "' ;;");
    }
  }
  // Joined with "|", the options form one case pattern. valueOptions includes the directory and
  // file options as well, so the template must keep their arms ahead of the general one.
  return fill(BashScript, {{"program", rootCmd.use},
                           {"names", programNames()},
                           {"commands", commandNames()},
                           {"valueOptions", join(valueOptions(), "|")},
                           {"directoryOptions", join(optionsOfKind(ValueKind::Directory), "|")},
                           {"fileOptions", join(optionsOfKind(ValueKind::File), "|")},
                           {"flagCases", flagCases},
                           {"positionalCases", positionalCases}});
}

// Runs over the table twice, since the padding of the first label already depends on the longest
// name.
std::string zshScript() {
  std::size_t width = 0;
  for (const Command *command : SubCommands()) {
    width = std::max(width, command->use.size());
  }
  std::vector<std::string> labels;
  Lines flagCases;
  Lines positionalCases;
  for (const Command *command : SubCommands()) {
    // Pads names to one width so that the descriptions line up: beside "completion" with 10
    // letters, "config" gets 4 spaces. The width is the maximum over the same table, so the
    // subtraction cannot go below zero.
    labels.push_back(singleQuoted(command->use + std::string(width - command->use.size(), ' ') +
                                  "  -- " + command->shortText));
    if (!command->options.empty()) {
      // The "--" ends compadd's own options; without it the offered words, which start with
      // dashes, would be read as such.
      flagCases.push_back(command->use + ") compadd -- " + flagWords(*command) + " ;;");
    }
    if (takesFiles(*command)) {
      positionalCases.push_back(command->use + ") _files ;;");
    } else if (const auto words = positionalWords(*command); !words.empty()) {
      // help offers the commands again, with their short texts.
      const std::string added =
          command == &helpCmd ? "-l -d labels -- $names" : "-- " + join(words, " ");
      positionalCases.push_back(command->use + ") ((${#rest} == 0)) && compadd " + added + " ;;");
    }
  }
  return fill(ZshScript, {{"program", rootCmd.use},
                          {"names", programNames()},
                          {"commands", commandNames()},
                          {"labels", join(labels, " ")},
                          {"valueOptions", join(valueOptions(), "|")},
                          {"directoryOptions", join(optionsOfKind(ValueKind::Directory), "|")},
                          {"fileOptions", join(optionsOfKind(ValueKind::File), "|")},
                          {"flagCases", flagCases},
                          {"positionalCases", positionalCases}});
}

// Emits independent complete lines rather than case arms, so the conditions alone decide which of
// them apply at a given moment.
std::string fishScript() {
  const std::string c = "complete -c " + rootCmd.use;
  Lines commandLines;
  for (const Command *command : SubCommands()) {
    // The condition has no argument, so command names are offered only while no command has been
    // typed. Descriptions are free text and need quoting; the names go in bare.
    commandLines.push_back(c + " -n __orvex_connect_words_are -a " + command->use + " -d " +
                           fishQuoted(command->shortText));
  }
  // Per command: its options, then what its first positional word may be.
  Lines detailLines;
  for (const Command *command : SubCommands()) {
    for (const StringOption &option : command->options) {
      // A file takes file names, a directory the directories; other values are free text.
      const ValueKind kind = KindOf(option);
      // -r demands a value and -F brings file names back; -x demands a value and keeps them off.
      // The single quotes around the directory call matter: fish then runs it at each completion,
      // not once when the script is loaded.
      const std::string values = kind == ValueKind::File ? " -r -F"
                                 : kind == ValueKind::Directory
                                     ? " -x -a '(__orvex_connect_directories)'"
                                     : " -x";
      // fish's -l wants the long name without its dashes: "--json-dir" becomes json-dir. Every
      // option name must therefore start with "--".
      detailLines.push_back(c + " -n '__orvex_connect_using " + command->use + "' -l " +
                            option.name.substr(2) + values + " -d " + fishQuoted(option.help));
    }
    if (takesFiles(*command)) {
      // Tests only the first word, so file names are offered for the second and later arguments
      // too.
      detailLines.push_back(c + " -n '__orvex_connect_using " + command->use + "' -F");
    }
    // help is handled apart from the other word lists so that each topic can carry its own
    // description, which needs a line per topic.
    if (command == &helpCmd) {
      for (const Command *topic : SubCommands()) {
        detailLines.push_back(c + " -n '__orvex_connect_words_are help' -a " + topic->use + " -d " +
                              fishQuoted(topic->shortText));
      }
    } else if (const auto words = positionalWords(*command); !words.empty()) {
      // fish splits the quoted argument of -a itself, so 'bash zsh fish' offers three words.
      detailLines.push_back(c + " -n '__orvex_connect_words_are " + command->use + "' -a " +
                            singleQuoted(join(words, " ")));
    }
  }
  Lines aliasLines;
  for (const std::string &alias : rootCmd.aliases) {
    // -w makes the alias inherit the program's completions, so one line per alias is enough.
    aliasLines.push_back("complete -c " + alias + " -w " + rootCmd.use);
  }
  // The value options are joined with spaces here because the template passes them as arguments to
  // contains, not as a pattern.
  return fill(FishScript, {{"program", rootCmd.use},
                           {"valueOptions", join(valueOptions(), " ")},
                           {"commandLines", commandLines},
                           {"commandDetailLines", detailLines},
                           {"aliasLines", aliasLines}});
}

} // namespace

// positionalWords() compares against this object's address to offer the shell names.
const Command completionCmd{
    .use = "completion",
    .shortText = "Generate the autocompletion script for a shell",
    .example = "  source <(orvex-connect completion bash)\n"
               "  orvex-connect completion bash > /etc/bash_completion.d/orvex-connect\n"
               "  source <(orvex-connect completion zsh)\n"
               "  orvex-connect completion zsh > \"${fpath[1]}/_orvex-connect\"\n"
               "  orvex-connect completion fish | source\n"
               "  orvex-connect completion fish > ~/.config/fish/completions/orvex-connect.fish",
    .run =
        [](Arguments args) {
          const std::string path = CommandPath(completionCmd);
          // failUsage does not return, so args.front() below is reached only with at least one
          // word. Its message goes to standard error, which keeps it out of a script being sourced
          // or saved.
          if (args.empty()) {
            failUsage({"no shell given for \"" + path + "\" (bash, zsh or fish)", {}, path});
          }
          const std::string &shell = args.front();
          std::string script;
          // The match is exact: "Bash" is refused as unknown. Words after the first are ignored.
          if (shell == "bash") {
            script = bashScript();
          } else if (shell == "zsh") {
            script = zshScript();
          } else if (shell == "fish") {
            script = fishScript();
          } else {
            failUsage({"unknown shell \"" + shell + "\" for \"" + path + "\" (bash, zsh or fish)",
                       {},
                       path});
          }
          // The script already ends with a newline, and fputs, unlike puts, adds none.
          std::fputs(script.c_str(), stdout);
        },
    .arguments = "bash|zsh|fish",
    .touches = "Prints a script for the given shell that completes the commands, the shells of "
               "completion, the options of config and update and the file and directory names "
               "that config's options and resend take, under every name the program answers "
               "to. "
               "Reads and changes nothing; the examples show how to load the script into the "
               "running shell or save it for every new one.",
};

} // namespace orvex::cmd
