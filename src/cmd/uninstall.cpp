/*
 * Defines the uninstall command record, whose run function ignores positional words and leaves the
 * removal to RunUninstall. No status is passed on here: once RunUninstall returns, control goes
 * back to Execute, which returns 0.
 */
#include "cmd/root.hpp"
#include "internal/install.hpp"

namespace orvex::cmd {

const Command uninstallCmd{
    .use = "uninstall",
    .shortText = "Remove the service from systemd",
    .run = [](Arguments) { RunUninstall(); },
    .touches = "Stops and disables orvex-connect.service, removes "
               "/etc/systemd/system/orvex-connect.service and its drop-in "
               "/etc/systemd/system/orvex-connect.service.d/orvex-connect.conf (and that "
               "directory when nothing else is in it), reloads systemd and clears a failed state; "
               "needs root. Leaves "
               "/usr/local/bin/orvex-connect, /etc/dunmark-orvex-connect.json and the delivery "
               "ledger in /var/lib/orvex-connect/state.db in place.",
};

} // namespace orvex::cmd
