/*
 * Restarts the service through systemctl, with its output shown on the terminal.
 */
#include "cmd/root.hpp"
#include "internal/settings.hpp"

#include <string>

namespace orvex::cmd {

const Command restartCmd{
    .use = "restart",
    .shortText = "Restart the orvex-connect service",
    .run =
        [](Arguments) {
          // If systemctl fails, its own output is the explanation and the process ends with 1.
          runShownOrExit("systemctl", {"restart", std::string(UnitName)});
        },
    .touches = "Runs systemctl restart orvex-connect.service. The daemon reads "
               "/etc/dunmark-orvex-connect.json again as it starts; needs root.",
};

} // namespace orvex::cmd
