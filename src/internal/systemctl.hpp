// Driving systemd's control program for the service commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr std::string_view SystemctlProgram = "systemctl";

// Runs systemctl with `args`; its output is discarded and its result ignored (uninstall
// goes on whatever state the service is in). `program` lets tests run a stand-in.
void RunSystemctl(const std::vector<std::string> &args,
                  std::string_view program = SystemctlProgram);

} // namespace orvex
