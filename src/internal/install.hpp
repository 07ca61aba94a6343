// Installing and removing the systemd unit that runs the daemon.
#pragma once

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
};

// The unit file's exact text, starting `executablePath` with the command "daemon".
std::string UnitFileText(std::string_view executablePath = ExecutablePath);

// The drop-in's exact text: readiness and watchdog reports, and a start after the network is
// up and the clock is set.
std::string DropInText();

// Writes the unit file (0644) and the drop-in (0644, replaced atomically, its directory created
// 0755 when missing), reloads systemd, enables and starts the service; stops at the first
// failing step. Every outcome is printed to `out`; nothing is undone. Returns false when it
// printed a failure.
[[nodiscard]] bool RunInstall(const ServiceSetup &setup = {}, std::ostream &out = std::cout);

// Stops and disables the service, removes the unit file, the drop-in and the drop-in's
// directory when nothing else is left in it, and reloads systemd. Always runs every step; only
// a failure to remove one of those files is reported (as a warning).
void RunUninstall(const ServiceSetup &setup = {}, std::ostream &out = std::cout);

} // namespace orvex
