// The completion scripts of the real executable, loaded into the real shells and asked for
// candidates the way each shell asks while the user presses TAB.
#include "support/executable.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace orvex::testing {
namespace {

const std::vector<std::string> kAllCommands = {
    "completion", "config", "daemon", "help",      "install", "logs",     "resend", "restart",
    "start",      "status", "stop",   "uninstall", "update",  "validate", "version"};

// A command line typed so far; the last word is the one being completed (may be empty).
struct Case {
  std::vector<std::string> words;
  std::vector<std::string> candidates;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {{"orvex-connect", ""}, kAllCommands},
      {{"orvex-connect", "comp"}, {"completion"}},
      {{"orvex-connect", "st"}, {"start", "status", "stop"}},
      {{"orvex-connect", "completion", ""}, {"bash", "fish", "zsh"}},
      {{"orvex-connect", "completion", "z"}, {"zsh"}},
      {{"orvex-connect", "completion", "zsh", ""}, {}},
      {{"orvex-connect", "help", "up"}, {"update"}},
      {{"orvex-connect", "update", "--"}, {"--help", "--version"}},
      {{"orvex-connect", "update", "--v"}, {"--version"}},
      {{"orvex-connect", "update", "--version", ""}, {}},
      {{"orvex-connect", "update", "--version", "v1.2.3", "--v"}, {"--version"}},
      {{"orvex-connect", "config", "--"},
       {"--api-key-file", "--api-url", "--help", "--json-dir", "--pdf-dir", "--quarantine-dir"}},
      {{"orvex-connect", "config", "--q"}, {"--quarantine-dir"}},
      {{"orvex-connect", "config", "--api-key-file", "-", "--p"}, {"--pdf-dir"}},
      {{"orvex-connect", "config", "--json-dir", "/data/in", "--api"},
       {"--api-key-file", "--api-url"}},
      {{"orvex-connect", "status", "--"}, {"--help"}},
      {{"orvex-connect", "version", ""}, {}},
      {{"doxc", "vers"}, {"version"}},
  };
  return table;
}

std::string describe(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words) {
    text += (text.empty() ? "" : " ") + word;
  }
  return "\"" + text + "<TAB>\"";
}

std::vector<std::string> sortedLines(const std::string &text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
  }
  std::ranges::sort(lines);
  return lines;
}

class Completion : public ::testing::Test {
protected:
  // The script the executable prints for `shell`, saved under `name`.
  std::string saveScript(const std::string &shell, const std::string &name) {
    const RunResult result = testing::Run({"completion", shell});
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    WriteFile(dir / name, result.out);
    return dir / name;
  }

  // Runs a shell with a private home, so no user's setup takes part and nothing is saved.
  RunResult shell(const std::vector<std::string> &args) const {
    RunOptions options;
    options.env = {{"HOME", dir.path()},
                   {"XDG_CONFIG_HOME", dir / "config"},
                   {"XDG_DATA_HOME", dir / "data"},
                   {"XDG_CACHE_HOME", dir / "cache"}};
    const auto process = StartProcess(args, options);
    auto result = process->waitExit(std::chrono::seconds(30));
    EXPECT_TRUE(result.has_value()) << describe(args);
    return result.value_or(RunResult{});
  }

  static void skipWithout(const std::string &program) {
    if (!Exists(program)) {
      GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
    }
  }

  TempDir dir;
};

TEST_F(Completion, Bash) {
  skipWithout("/usr/bin/bash");
  const std::string script = saveScript("bash", "orvex-connect.bash");
  // The way bash calls a function registered with complete -F.
  const std::string driver = "source \"$1\"; shift\n"
                             "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n"
                             "_orvex_connect \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" "
                             "\"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                             "for word in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$word\"; done";
  for (const Case &c : cases()) {
    SCOPED_TRACE(describe(c.words));
    std::vector<std::string> args = {"/usr/bin/bash", "--norc", "--noprofile", "-c",
                                     driver,          "bash",   script};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult result = shell(args);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(sortedLines(result.out), c.candidates);
  }

  const RunResult registered =
      shell({"/usr/bin/bash", "--norc", "--noprofile", "-c",
             "source \"$1\"; complete -p orvex-connect dunmark-orvex-connect doxc dmoxc orvxc",
             "bash", script});
  EXPECT_EQ(registered.out, "complete -F _orvex_connect orvex-connect\n"
                            "complete -F _orvex_connect dunmark-orvex-connect\n"
                            "complete -F _orvex_connect doxc\n"
                            "complete -F _orvex_connect dmoxc\n"
                            "complete -F _orvex_connect orvxc\n")
      << registered.describe();
}

// zsh: compadd only works inside a completion widget, so a stand-in takes its place. It
// matches against the word being completed as compadd does, and checks that display strings
// (-d) come one per candidate.
constexpr const char *kZshCompadd = R"(compadd() {
  local -i stop=${argv[(i)--]}
  local display=''
  local -i i
  for ((i = 1; i < stop; i++)); do
    [[ ${argv[i]} == -d ]] && display=${argv[i+1]}
  done
  local -a candidates=("${(@)argv[stop+1,-1]}")
  if [[ -n $display ]] && (( ${#${(P)display}} != ${#candidates} )); then
    print -r -- "display strings do not match candidates"
  fi
  local word
  for word in $candidates; do
    [[ $word == "${words[CURRENT]}"* ]] && print -r -- $word
  done
  return 0
}
)";

TEST_F(Completion, Zsh) {
  skipWithout("/usr/bin/zsh");
  const std::string script = saveScript("zsh", "_orvex-connect");
  // Sourced: defines the function (compdef is absent without compinit, so nothing registers).
  const std::string sourced = std::string(kZshCompadd) + "source \"$1\"; shift\n"
                                                         "words=(\"$@\"); CURRENT=$#\n"
                                                         "_orvex-connect";
  // From $fpath through compinit, the way an installed completion file is loaded: the first
  // call runs the file, which must define the function and complete at once. Of the system's
  // $fpath only compinit's own directory stays: scanning all of it takes seconds.
  const std::string autoloaded = std::string(kZshCompadd) +
                                 "fpath=(\"${1:h}\" ${^fpath}/compinit(N:h)); shift\n"
                                 "autoload -Uz compinit; compinit -u -D\n"
                                 "words=(\"$@\"); CURRENT=$#\n"
                                 "$_comps[${words[1]}]";
  for (const auto &[how, driver] : {std::pair{"sourced", sourced}, {"autoloaded", autoloaded}}) {
    for (const Case &c : cases()) {
      SCOPED_TRACE(std::string(how) + " " + describe(c.words));
      std::vector<std::string> args = {"/usr/bin/zsh", "-f", "-c", driver, "zsh", script};
      args.insert(args.end(), c.words.begin(), c.words.end());
      const RunResult result = shell(args);
      EXPECT_EQ(result.err, "") << result.describe();
      EXPECT_EQ(sortedLines(result.out), c.candidates);
    }
  }

  const RunResult registered =
      shell({"/usr/bin/zsh", "-f", "-c",
             "fpath=(${^fpath}/compinit(N:h)); autoload -Uz compinit; compinit -u -D\n"
             "source \"$1\"\n"
             "for name in orvex-connect dunmark-orvex-connect doxc dmoxc orvxc; do\n"
             "  print -r -- \"$name $_comps[$name]\"\n"
             "done",
             "zsh", script});
  EXPECT_EQ(registered.out, "orvex-connect _orvex-connect\n"
                            "dunmark-orvex-connect _orvex-connect\n"
                            "doxc _orvex-connect\n"
                            "dmoxc _orvex-connect\n"
                            "orvxc _orvex-connect\n")
      << registered.describe();
}

TEST_F(Completion, Fish) {
  skipWithout("/usr/bin/fish");
  const std::string script = saveScript("fish", "orvex-connect.fish");
  for (const Case &c : cases()) {
    SCOPED_TRACE(describe(c.words));
    std::string line;
    for (const std::string &word : c.words) {
      line += (line.empty() ? "" : " ") + word;
    }
    // fish prints "candidate<TAB>description" per line.
    const RunResult result = shell({"/usr/bin/fish", "--no-config", "-c",
                                    "source $argv[1]; complete -C $argv[2] | string replace "
                                    "-r '\\t.*' ''",
                                    script, line});
    EXPECT_EQ(result.err, "") << result.describe();
    EXPECT_EQ(sortedLines(result.out), c.candidates);
  }
}

// Where a path goes, the shells complete file names: a real interactive shell on a
// pseudo-terminal, the script loaded as a user loads it, TAB pressed after each line. A key
// bound to print the line shows what the shell inserted.
struct PathCase {
  std::string typed;    // "{d}" stands for a directory of test files
  std::string inserted; // the whole line after TAB
};

const std::vector<PathCase> kPathCases = {
    // Directories only for a directory, a blank in a name quoted, a "/" after a directory.
    {"orvex-connect config --json-dir {d}/in", "orvex-connect config --json-dir {d}/in\\ box/"},
    {"orvex-connect config --pdf-dir={d}/js", "orvex-connect config --pdf-dir={d}/jsons/"},
    {"orvex-connect config --api-url x --quarantine-dir {d}/j",
     "orvex-connect config --api-url x --quarantine-dir {d}/jsons/"},
    // Files and directories for a file: a unique file ends the word, an ambiguous start is
    // completed as far as the names agree.
    {"orvex-connect config --api-key-file {d}/ap",
     "orvex-connect config --api-key-file {d}/api.key "},
    {"orvex-connect config --api-key-file {d}/js", "orvex-connect config --api-key-file {d}/js"
                                                   "ons"},
    {"orvex-connect resend {d}/jsons.txt {d}/inc",
     "orvex-connect resend {d}/jsons.txt {d}/incoming.json "},
    {"doxc resend {d}/ap", "doxc resend {d}/api.key "},
    // No file names where no path goes.
    {"orvex-connect version {d}/inc", "orvex-connect version {d}/inc"},
    {"orvex-connect update --version {d}/inc", "orvex-connect update --version {d}/inc"},
};

std::string withDir(std::string text, const std::string &dir) {
  for (std::size_t at; (at = text.find("{d}")) != std::string::npos;) {
    text.replace(at, 3, dir);
  }
  return text;
}

class PathCompletion : public Completion {
protected:
  void SetUp() override {
    files = dir / "files";
    std::filesystem::create_directories(files + "/in box");
    std::filesystem::create_directories(files + "/jsons");
    for (const char *name : {"incoming.json", "api.key", "jsons.txt"}) {
      WriteFile(files + "/" + name, "");
    }
  }

  // Types each case into the interactive shell `args`, whose start-up sets the prompt
  // "READY> " and binds Ctrl-T to print "LINE[<the line>]END", and checks what TAB made of the
  // line.
  void expectInsertions(const std::vector<std::string> &args,
                        const std::map<std::string, std::string> &env = {}) {
    RunOptions options;
    options.terminal = true;
    options.env = {{"HOME", dir.path()},
                   {"XDG_CONFIG_HOME", dir / "config"},
                   {"XDG_DATA_HOME", dir / "data"},
                   {"XDG_CACHE_HOME", dir / "cache"},
                   {"TERM", "dumb"}};
    options.env.insert(env.begin(), env.end());
    const auto process = StartProcess(args, options);
    // The line editor is ready (and the terminal raw, so Ctrl-U is a key, not the kernel's
    // line kill) once the prompt shows.
    auto ready = process->waitForText("READY> ", std::chrono::seconds(10));
    ASSERT_TRUE(ready.has_value()) << process->stdoutText();
    std::size_t from = *ready;
    for (const PathCase &c : kPathCases) {
      const std::string typed = withDir(c.typed, files);
      SCOPED_TRACE(typed);
      // Ctrl-U clears the line for the next case.
      process->type(typed + "\t\x14\x15");
      const auto end = process->waitForText("]END", std::chrono::seconds(10), from);
      ASSERT_TRUE(end.has_value()) << process->stdoutText().substr(from);
      const std::string output = process->stdoutText();
      const std::size_t begin = output.rfind("LINE[", *end);
      ASSERT_NE(begin, std::string::npos) << output.substr(from);
      EXPECT_EQ(output.substr(begin + 5, *end - begin - 5), withDir(c.inserted, files));
      from = *end + 4;
    }
  }

  std::string files;
};

TEST_F(PathCompletion, Bash) {
  skipWithout("/usr/bin/bash");
  const std::string script = saveScript("bash", "orvex-connect.bash");
  WriteFile(dir / "bashrc",
            "PS1='READY> '\n"
            "bind 'set bell-style none'\n"
            "source '" +
                script +
                "'\n"
                "bind -x '\"\\C-t\": printf \"\\nLINE[%s]END\\n\" \"$READLINE_LINE\"'\n");
  expectInsertions({"/usr/bin/bash", "--noprofile", "--rcfile", dir / "bashrc", "-i"});
}

TEST_F(PathCompletion, Zsh) {
  skipWithout("/usr/bin/zsh");
  std::filesystem::create_directory(dir / "zsh");
  saveScript("zsh", "zsh/_orvex-connect");
  // The script from $fpath through compinit; of the system's $fpath only the directories of
  // compinit, _files and the completion base stay: scanning all of it takes seconds.
  WriteFile(dir / "zsh/.zshrc", "PS1='READY> '\n"
                                "fpath=(\"" +
                                    dir / "zsh" +
                                    "\" ${^fpath}/{compinit,_files,_main_complete}(N:h))\n"
                                    "autoload -Uz compinit; compinit -u -D\n"
                                    "show-line() { print -r -- $'\\n'\"LINE[$BUFFER]END\" }\n"
                                    "zle -N show-line; bindkey '^T' show-line\n");
  expectInsertions({"/usr/bin/zsh", "-i"}, {{"ZDOTDIR", dir / "zsh"}});
}

TEST_F(PathCompletion, Fish) {
  skipWithout("/usr/bin/fish");
  const std::string script = saveScript("fish", "orvex-connect.fish");
  expectInsertions({"/usr/bin/fish", "--no-config", "-i", "-C",
                    "function fish_prompt; echo -n 'READY> '; end; source '" + script +
                        "'; bind \\ct 'echo; echo \"LINE[\"(commandline)\"]END\"'"});
}

} // namespace
} // namespace orvex::testing
