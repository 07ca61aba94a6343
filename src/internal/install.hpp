// Installing and removing the systemd unit that runs the daemon.
#pragma once

#include "internal/settings.hpp"
#include "internal/systemctl.hpp"

#include <iostream>
#include <string>
#include <string_view>

namespace orvex {

// Where the service lives and which program controls it; tests point both elsewhere.
struct ServiceSetup {
  std::string unitFilePath{UnitFilePath};
  std::string systemctl{SystemctlProgram};
};

// The unit file's exact text, starting `executablePath` with the command "daemon".
std::string UnitFileText(std::string_view executablePath = ExecutablePath);

// Writes the unit file (0644), reloads systemd, enables and starts the service; stops at the
// first failing step. Every outcome is printed to `out`; nothing is undone. Returns false when
// it printed a failure.
[[nodiscard]] bool RunInstall(const ServiceSetup &setup = {}, std::ostream &out = std::cout);

// Stops and disables the service, removes the unit file and reloads systemd. Always runs
// every step; only a failure to remove the unit file is reported (as a warning).
void RunUninstall(const ServiceSetup &setup = {}, std::ostream &out = std::cout);

} // namespace orvex
