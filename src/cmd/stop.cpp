/*
 * Stops the service through systemctl, with its output shown.
 */
#include "cmd/root.hpp"
#include "internal/settings.hpp"

#include <string>

namespace orvex::cmd {

const Command stopCmd{
    .use = "stop",
    .shortText = "Stop the orvex-connect service",
    .run =
        [](Arguments) {
          // A failing systemctl ends the process with status 1.
          runShownOrExit("systemctl", {"stop", std::string(UnitName)});
        },
    .touches = "Runs systemctl stop orvex-connect.service. Needs root.",
};

} // namespace orvex::cmd
