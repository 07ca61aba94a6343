/*
 * Starts the service through systemctl, with its output shown.
 */
#include "cmd/root.hpp"
#include "internal/settings.hpp"

#include <string>

namespace orvex::cmd {

const Command startCmd{
    .use = "start",
    .shortText = "Start the orvex-connect service",
    .run =
        [](Arguments) {
          // A failing systemctl ends the process with status 1.
          runShownOrExit("systemctl", {"start", std::string(UnitName)});
        },
    .touches = "Runs systemctl start orvex-connect.service. Needs root.",
};

} // namespace orvex::cmd
