// Stand-in programs (systemctl, journalctl, curl) for tests of the commands that start them.
#pragma once

#include "support/testing.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// Stand-in programs in a directory of their own, to be placed on PATH. Each records the
// arguments of every call; the scripts use only shell built-ins and absolute paths, so PATH
// may hold nothing but this directory (and the real systemctl can never be reached).
class FakePrograms {
public:
  struct Behaviour {
    std::string out;
    std::string err;
    int exitCode = 0;
  };

  const std::string &dir() const { return dir_.path(); }
  std::string path(std::string_view name) const { return dir_ / name; }

  // A program that records its arguments, prints `out` and `err` and exits as told.
  void add(std::string_view name, const Behaviour &behaviour);
  // A program that records its arguments and then runs `body` (shell script text).
  void addScript(std::string_view name, std::string_view body);
  // A curl that serves files from `root`: the URL's last two path elements name
  // <root>/<version>/<file>. A missing file leaves an empty output file behind (as an
  // interrupted transfer can) and fails with curl's status 22.
  void addCurl(const std::string &root);

  // A systemctl that keeps one unit's state in files (see setUnitProperty) and changes it as
  // systemd would: `show` prints LoadState, NeedDaemonReload, UnitFileState, ActiveState and
  // ExecMainStartTimestampMonotonic; daemon-reload loads the unit; enable and disable; start
  // (a no-op while it runs; fails with status 5 before a reload), restart and stop; a start
  // stamps the monotonic clock; reset-failed of a unit not loaded fails with status 5.
  void addSystemctl();
  // Sets what the stand-in systemctl shows for `property`.
  void setUnitProperty(std::string_view property, std::string_view value) const;

  // The argument lists of every call of `name`, oldest first.
  std::vector<std::vector<std::string>> calls(std::string_view name) const;

private:
  TempDir dir_;
};

// Single-quotes `text` for a shell script.
std::string ShellQuote(std::string_view text);

} // namespace orvex::testing
