// Installing and removing the systemd unit that runs the daemon.
#pragma once

#include "internal/health.hpp"
#include "internal/settings.hpp"
#include "internal/systemctl.hpp"

#include <iostream>
#include <string>
#include <string_view>

namespace orvex {

// Where the service lives and which program controls it; tests point them elsewhere.
struct ServiceSetup {
  std::string unitFilePath{UnitFilePath};
  std::string dropInPath{DropInPath};
  std::string systemctl{SystemctlProgram};
  // What the running daemon read when it started, besides the two files above; the
  // configuration also names the quarantine directory the service may write to.
  std::string executablePath{ExecutablePath};
  std::string configPath{ConfigPath};
  // Where install records what the process it started read.
  std::string appliedPath{std::string(StateDir) + "/installed"};
  // The health file's directory, writable for the service.
  std::string textfileDir{TextfileDir};
};

// The unit file's exact text, starting `executablePath` with the command "daemon".
std::string UnitFileText(std::string_view executablePath = ExecutablePath);

// The drop-in's exact text: readiness and watchdog reports, a start after the network is up and
// the clock is set, and the sandbox: the whole file system read-only for the service but for its
// state directory, `quarantineDir` and `textfileDir` (either left out when empty).
std::string DropInText(std::string_view quarantineDir = {}, std::string_view textfileDir = {});

// `path` as one word of a unit file's list of paths that may be missing ("-/dir", quoted when
// needed); empty when a unit file cannot hold it.
std::string UnitPathWord(std::string_view path);

// Writes the unit file (0644) and the drop-in (0644, replaced atomically, its directory created
// 0755 when missing), each only when it does not hold its text already, reloads systemd (when
// a file changed or systemd asks for it), enables and starts the service; stops at the first
// failing step. A service that runs already is restarted when the unit, the drop-in, the
// executable or the configuration changed since its process started. When nothing changed it
// says so in one line. Every outcome is printed to `out`; nothing is undone. Returns false
// when it printed a failure.
[[nodiscard]] bool RunInstall(const ServiceSetup &setup = {}, std::ostream &out = std::cout);

// Stops and disables the service, removes the unit file, the drop-in and the drop-in's
// directory when nothing else is left in it, reloads systemd, clears a failed state and drops
// install's record of the service's process. Always runs every step; only a failure to remove
// the unit file, the drop-in or its directory is reported (as a warning).
void RunUninstall(const ServiceSetup &setup = {}, std::ostream &out = std::cout);

} // namespace orvex
