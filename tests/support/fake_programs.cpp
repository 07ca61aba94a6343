#include "support/fake_programs.hpp"

#include <filesystem>
#include <utility>

namespace orvex::testing {
namespace {

constexpr std::string_view kEndOfCall = "--end-of-call--";

} // namespace

// Nothing expands inside single quotes, so only the quote itself needs care: it closes the string,
// adds an escaped quote and reopens. it's becomes 'it'\''s', and empty text becomes '', still one
// word.
std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void FakePrograms::addScript(std::string_view name, std::string_view body) {
  // Logging comes before the body because a body may shift its arguments away or exit early.
  const std::string log = ShellQuote(dir_ / (std::string(name) + ".calls"));
  std::string script = "#!/bin/sh\n"
                       "for arg in \"$@\"; do printf '%s\\n' \"$arg\" >> " +
                       log + "; done\nprintf '%s\\n' " + ShellQuote(kEndOfCall) + " >> " + log +
                       "\n" + std::string(body) + "\n";
  WriteFile(dir_ / name, script, 0755);
}

void FakePrograms::add(std::string_view name, const Behaviour &behaviour) {
  // The texts are arguments of '%s', not the format, so percent signs and backslashes come out
  // unchanged and no newline is added.
  addScript(name, "printf '%s' " + ShellQuote(behaviour.out) + "\nprintf '%s' " +
                      ShellQuote(behaviour.err) + " >&2\nexit " +
                      std::to_string(behaviour.exitCode));
}

void FakePrograms::addCurl(const std::string &root) {
  addScript("curl", "out=''; url=''\n"
                    "while [ $# -gt 0 ]; do\n"
                    "  case \"$1\" in\n"
                    "    -o) out=\"$2\"; shift 2 ;;\n"
                    "    *) url=\"$1\"; shift ;;\n"
                    "  esac\n"
                    "done\n"
                    "file=\"${url##*/}\"; rest=\"${url%/*}\"; version=\"${rest##*/}\"\n"
                    "src=" +
                        ShellQuote(root) +
                        "/\"$version/$file\"\n"
                        "if [ ! -f \"$src\" ]; then\n"
                        "  : > \"$out\"\n"
                        "  printf 'curl: (22) The requested URL returned error: 404\\n' >&2\n"
                        "  exit 22\n"
                        "fi\n"
                        "/bin/cp \"$src\" \"$out\" || exit 23");
}

void FakePrograms::addSystemctl() {
  const std::string unit = dir_ / "unit";
  std::filesystem::create_directories(unit);
  // A unit systemd has not loaded yet: start and restart fail until daemon-reload.
  for (const auto &[property, value] : {std::pair{"LoadState", "not-found"},
                                        {"NeedDaemonReload", "no"},
                                        {"UnitFileState", ""},
                                        {"ActiveState", "inactive"},
                                        {"ExecMainStartTimestampMonotonic", "0"}}) {
    setUnitProperty(property, value);
  }
  // The exit in loaded ends the whole script, so a refused start changes no property. started
  // stores microseconds, as systemd does: 5000000123 ns is written as 5000000. Starting an active
  // unit keeps the old stamp, while restart always renews it.
  addScript("systemctl", "unit=" + ShellQuote(unit) + R"sh(
get() { read -r v < "$unit/$1"; printf '%s' "$v"; }
put() { printf '%s\n' "$2" > "$unit/$1"; }
started() {
  put ActiveState active
  /usr/bin/python3 -c 'import time; print(time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000)' \
    > "$unit/ExecMainStartTimestampMonotonic"
}
loaded() {
  [ "$(get LoadState)" = loaded ] || { echo "Unit orvex-connect.service not found." >&2; exit 5; }
}
case "$1" in
  show)
    for p in LoadState NeedDaemonReload UnitFileState ActiveState ExecMainStartTimestampMonotonic
    do printf '%s=%s\n' "$p" "$(get $p)"; done ;;
  daemon-reload) put LoadState loaded; put NeedDaemonReload no ;;
  enable) put UnitFileState enabled ;;
  disable) put UnitFileState disabled ;;
  start) loaded; [ "$(get ActiveState)" = active ] || started ;;
  restart) loaded; started ;;
  stop) put ActiveState inactive ;;
  reset-failed) loaded; put ActiveState inactive ;;
esac)sh");
}

// Call this after addSystemctl, which puts every property back to its starting value.
void FakePrograms::setUnitProperty(std::string_view property, std::string_view value) const {
  WriteFile(dir_ / ("unit/" + std::string(property)), std::string(value) + "\n");
}

std::vector<std::vector<std::string>> FakePrograms::calls(std::string_view name) const {
  std::vector<std::vector<std::string>> calls;
  const std::string text = ReadFile(dir_ / (std::string(name) + ".calls"));
  std::vector<std::string> current;
  std::size_t start = 0;
  // Only lines ended by a newline count, and arguments with no marker after them are dropped, so a
  // call still being logged is left out. The lines a, b, marker, marker give {a, b} and an empty
  // list.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line == kEndOfCall) {
      calls.push_back(std::move(current));
      // A moved-from vector has no specified content, so it is emptied before the next call.
      current.clear();
    } else {
      current.push_back(std::move(line));
    }
  }
  return calls;
}

} // namespace orvex::testing
