/*
 * Follows the service's journal through journalctl, with its output shown directly on the
 * terminal.
 */
#include "cmd/root.hpp"
#include "internal/settings.hpp"

#include <string>

namespace orvex::cmd {

const Command logsCmd{
    .use = "logs",
    .shortText = "Show recent service logs and follow output",
    .run =
        [](Arguments) {
          // A failing journalctl ends the process with status 1.
          runShownOrExit("journalctl", {"-u", std::string(UnitName), "-f", "-n", "50"});
        },
    .touches = "Runs journalctl -u orvex-connect.service -f -n 50: the service's last 50 log "
               "lines, then new ones as they come, until Ctrl-C.",
};

} // namespace orvex::cmd
