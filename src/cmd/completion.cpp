#include "cmd/framework.hpp"

#include <cstdio>

namespace orvex::cmd {
namespace {

// The words completed in the first positional place of a command, if any.
std::vector<std::string> positionalWords(const Command &command) {
  std::vector<std::string> words;
  if (&command == &helpCmd) {
    for (const Command *sub : SubCommands()) {
      words.push_back(sub->use);
    }
  } else if (&command == &completionCmd) {
    words = {"bash", "zsh", "fish"};
  }
  return words;
}

std::string join(const std::vector<std::string> &words, std::string_view separator) {
  std::string text;
  for (const std::string &word : words) {
    text += (text.empty() ? "" : std::string(separator)) + word;
  }
  return text;
}

// Every name the program answers to, its own first.
std::string programNames() {
  return rootCmd.use + " " + join(rootCmd.aliases, " ");
}

// The options that take a value ("--version").
std::vector<std::string> valueOptions() {
  std::vector<std::string> names;
  for (const Command *command : SubCommands()) {
    for (const StringOption &option : command->options) {
      names.push_back(option.name);
    }
  }
  return names;
}

// The same as a case pattern; empty when there are none.
std::string valueOptionPattern() {
  return join(valueOptions(), "|");
}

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

std::string commandNames() {
  std::vector<std::string> names;
  for (const Command *command : SubCommands()) {
    names.push_back(command->use);
  }
  return join(names, " ");
}

std::string flagWords(const Command &command) {
  std::string words = "--help";
  for (const StringOption &option : command.options) {
    words += " " + option.name;
  }
  return words;
}

// Collects the words before the cursor: the command, then the positional words after it.
// Option values are skipped so that "update --version v1.2.3 --<TAB>" still sees update.
std::string wordScan(std::string_view first) {
  const std::string pattern = valueOptionPattern();
  return "  local command='' word i\n"
         "  local -a rest=()\n"
         "  for ((i = " +
         std::string(first) +
         "; i < last; i++)); do\n"
         "    word=${words[i]}\n"
         "    case $word in\n" +
         (pattern.empty() ? "" : "      " + pattern + ") ((i++)) ;;\n") +
         "      -*) ;;\n"
         "      *) if [[ -z $command ]]; then command=$word; else rest+=(\"$word\"); fi ;;\n"
         "    esac\n"
         "  done\n";
}

std::string bashScript() {
  std::string flags;
  std::string positional;
  for (const Command *command : SubCommands()) {
    if (!command->options.empty()) {
      flags += "      " + command->use + ") candidates='" + flagWords(*command) + "' ;;\n";
    }
    if (const auto words = positionalWords(*command); !words.empty()) {
      positional += "      " + command->use + ") ((${#rest[@]} == 0)) && candidates='" +
                    join(words, " ") + "' ;;\n";
    }
  }
  const std::string pattern = valueOptionPattern();
  return "# bash completion for " + rootCmd.use +
         "\n"
         "# Load it with: source <(" +
         rootCmd.use +
         " completion bash)\n"
         "_orvex_connect() {\n"
         "  local -a words=(\"${COMP_WORDS[@]}\")\n"
         "  local last=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} candidates=''\n" +
         wordScan("1") +
         (pattern.empty() ? ""
                          : "  case ${words[last - 1]} in\n    " + pattern +
                                ") COMPREPLY=(); return ;;\n  esac\n") +
         "  if [[ $cur == -* ]]; then\n"
         "    case $command in\n" +
         flags +
         "      *) candidates='--help' ;;\n"
         "    esac\n"
         "  else\n"
         "    case $command in\n"
         "      '') candidates='" +
         commandNames() + "' ;;\n" + positional +
         "    esac\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _orvex_connect " +
         programNames() + "\n";
}

std::string zshScript() {
  std::string names;
  std::string labels;
  std::size_t width = 0;
  for (const Command *command : SubCommands()) {
    width = std::max(width, command->use.size());
  }
  for (const Command *command : SubCommands()) {
    names += " " + command->use;
    labels += ' ';
    labels += singleQuoted(command->use + std::string(width - command->use.size(), ' ') + "  -- " +
                           command->shortText);
  }
  std::string flags;
  std::string positional;
  for (const Command *command : SubCommands()) {
    if (!command->options.empty()) {
      flags += "      " + command->use + ") compadd -- " + flagWords(*command) + " ;;\n";
    }
    if (const auto words = positionalWords(*command); !words.empty()) {
      // help offers the commands again, with their short texts.
      std::string added = "-l -d labels -- $names";
      if (command != &helpCmd) {
        added = "-- ";
        added += join(words, " ");
      }
      positional += "    " + command->use + ") ((${#rest} == 0)) && compadd " + added + " ;;\n";
    }
  }
  const std::string pattern = valueOptionPattern();
  std::string script = "#compdef ";
  script += programNames();
  return script +
         "\n"
         "# zsh completion for " +
         rootCmd.use +
         "\n"
         "# Load it with: source <(" +
         rootCmd.use +
         " completion zsh) after compinit,\n"
         "# or save it as _orvex-connect in a directory of $fpath.\n"
         "_orvex-connect() {\n"
         "  local -a names=(" +
         names.substr(1) +
         ")\n"
         "  local -a labels=(" +
         labels.substr(1) +
         ")\n"
         "  local last=$CURRENT cur=${words[CURRENT]}\n" +
         wordScan("2") +
         (pattern.empty()
              ? ""
              : "  case ${words[last - 1]} in\n    " + pattern + ") return 1 ;;\n  esac\n") +
         "  if [[ $cur == -* ]]; then\n"
         "    case $command in\n" +
         flags +
         "      *) compadd -- --help ;;\n"
         "    esac\n"
         "    return\n"
         "  fi\n"
         "  case $command in\n"
         "    '') compadd -l -d labels -- $names ;;\n" +
         positional +
         "    *) return 1 ;;\n"
         "  esac\n"
         "}\n"
         "if [[ ${funcstack[1]} == _orvex-connect ]]; then\n"
         "  _orvex-connect \"$@\"\n"
         "elif (($+functions[compdef])); then\n"
         "  compdef _orvex-connect " +
         programNames() +
         "\n"
         "fi\n";
}

std::string fishScript() {
  const std::string c = "complete -c " + rootCmd.use;
  const std::string options = join(valueOptions(), " ");
  std::string script = "# fish completion for " + rootCmd.use +
                       "\n"
                       "# Load it with: " +
                       rootCmd.use +
                       " completion fish | source\n"
                       "\n"
                       "# The words after the program name, without options and their values.\n"
                       "function __orvex_connect_words\n"
                       "    set -l skip 0\n"
                       "    for word in (commandline -opc)[2..-1]\n"
                       "        if test $skip = 1\n"
                       "            set skip 0\n" +
                       (options.empty() ? ""
                                        : "        else if contains -- $word " + options +
                                              "\n"
                                              "            set skip 1\n") +
                       "        else if not string match -q -- '-*' $word\n"
                       "            echo $word\n"
                       "        end\n"
                       "    end\n"
                       "end\n"
                       "\n"
                       "function __orvex_connect_words_are\n"
                       "    set -l words (__orvex_connect_words)\n"
                       "    test \"$words\" = \"$argv\"\n"
                       "end\n"
                       "\n"
                       "function __orvex_connect_using\n"
                       "    set -l words (__orvex_connect_words)\n"
                       "    test \"$words[1]\" = \"$argv[1]\"\n"
                       "end\n"
                       "\n" +
                       c + " -f\n" + c + " -s h -l help -d 'Show the help'\n";
  for (const Command *command : SubCommands()) {
    script += c + " -n __orvex_connect_words_are -a " + command->use + " -d " +
              fishQuoted(command->shortText) + "\n";
  }
  for (const Command *command : SubCommands()) {
    for (const StringOption &option : command->options) {
      script += c + " -n '__orvex_connect_using " + command->use + "' -l " + option.name.substr(2) +
                " -x -d " + fishQuoted(option.help) + "\n";
    }
    if (command == &helpCmd) {
      for (const Command *topic : SubCommands()) {
        script += c + " -n '__orvex_connect_words_are help' -a " + topic->use + " -d " +
                  fishQuoted(topic->shortText) + "\n";
      }
    } else if (const auto words = positionalWords(*command); !words.empty()) {
      script += c + " -n '__orvex_connect_words_are " + command->use + "' -a " +
                singleQuoted(join(words, " ")) + "\n";
    }
  }
  for (const std::string &alias : rootCmd.aliases) {
    script += "complete -c " + alias + " -w " + rootCmd.use + "\n";
  }
  return script;
}

} // namespace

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
          if (args.empty()) {
            failUsage({"no shell given for \"" + path + "\" (bash, zsh or fish)", {}, path});
          }
          const std::string &shell = args.front();
          std::string script;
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
          std::fputs(script.c_str(), stdout);
        },
    .arguments = "bash|zsh|fish",
    .touches = "Prints a script for the given shell that completes the commands, the shells of "
               "completion and the option of update, under every name the program answers to. "
               "Reads and changes nothing; the examples show how to load the script into the "
               "running shell or save it for every new one.",
};

} // namespace orvex::cmd
