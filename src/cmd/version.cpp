#include "cmd/root.hpp"
#include "internal/globals.hpp"

#include <cstdio>

namespace orvex::cmd {

const Command versionCmd{"version", "Show the installed version", [] {
                           std::printf("orvex-connect Version: %.*s\n",
                                       static_cast<int>(Version.size()), Version.data());
                           std::printf("Architecture: %.*s/%.*s\n",
                                       static_cast<int>(OperatingSystem.size()),
                                       OperatingSystem.data(),
                                       static_cast<int>(Architecture.size()), Architecture.data());
                         }};

} // namespace orvex::cmd
