#include "internal/daemon.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

// The daemon has joined its workers by the time it returns; the exit status is all that is left.
const Command daemonCmd{
    .use = "daemon",
    .shortText = "Run the file watcher in foreground mode",
    .run =
        [](Arguments) {
          DaemonSettings settings = DaemonDefaults();
          // Taken before any thread starts, and kept from every child.
          settings.notifier = Notifier::FromEnvironment();
          settings.textfileDir = TextfileDirFromEnvironment();
          exitWith(RunDaemon(settings));
        },
    .touches =
        "Reads /etc/dunmark-orvex-connect.json once at start, watches json_dir (and pdf_dir "
        "when set) and uploads every new or changed file to the incident web API; files "
        "the API rejects or that cannot be delivered are copied to quarantine_dir when "
        "set. Keeps its delivery ledger in /var/lib/orvex-connect/state.db (with a backup and a "
        "marker of its first start beside it), holds /run/orvex-connect/daemon.lock so that "
        "no second daemon runs, and keeps its health for the node exporter in "
        "/var/lib/prometheus/node-exporter/orvex-connect.prom (when "
        "that directory exists; $ORVEX_TEXTFILE_DIR names another), never changes the "
        "watched files, and runs until SIGINT or SIGTERM (the installed service runs "
        "it for you).",
};

} // namespace orvex::cmd
