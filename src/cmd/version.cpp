/*
 * Prints the version, operating system and architecture built into the program.
 */
#include "cmd/root.hpp"
#include "internal/settings.hpp"

#include <cstdio>

namespace orvex::cmd {

const Command versionCmd{
    .use = "version",
    .shortText = "Show the installed version",
    .run =
        [](Arguments) {
          // The precision in "%.*s" limits the output to the given length, so the text needs no
          // terminating null; printf expects that length as an int, hence the cast.
          std::printf("orvex-connect Version: %.*s\n", static_cast<int>(Version.size()),
                      Version.data());
          std::printf("Architecture: %.*s/%.*s\n", static_cast<int>(OperatingSystem.size()),
                      OperatingSystem.data(), static_cast<int>(Architecture.size()),
                      Architecture.data());
        },
    .touches = "Prints the version this build reports and the system it was built for; reads no "
               "file.",
};

} // namespace orvex::cmd
