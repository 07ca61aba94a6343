/*
 * Defines the install command record. Its run function hands the work to RunInstall and turns a
 * false result into exit status 1.
 */
#include "internal/install.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

const Command installCmd{
    .use = "install",
    .shortText = "Install and start the systemd service",
    .run =
        [](Arguments) {
          // A false result has to end the process here: if the function simply returned, Execute
          // would go on to return 0. The positional words are ignored, so extra ones cause no
          // error.
          if (!RunInstall()) {
            exitWith(1);
          }
        },
    .touches = "Writes /etc/systemd/system/orvex-connect.service, which runs "
               "/usr/local/bin/orvex-connect daemon, and its drop-in "
               "/etc/systemd/system/orvex-connect.service.d/orvex-connect.conf (readiness and "
               "watchdog reports, a start after the network and the clock, and a sandbox in which "
               "the service writes only its state, the quarantine_dir that "
               "/etc/dunmark-orvex-connect.json names and the health file), then reloads systemd "
               "and enables and starts the service. Run again, it writes only what differs, says "
               "when nothing changed, and restarts a running service whose unit, drop-in, "
               "executable or configuration changed since it started. Copy the executable to "
               "/usr/local/bin first; needs root.",
};

} // namespace orvex::cmd
