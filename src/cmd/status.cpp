/*
 * Defines the status command record, which has two separate paths. Without arguments it shows
 * systemctl's report and then the ledger summary; with file names it prints only what the ledger
 * knows of those files.
 */
#include "cmd/root.hpp"
#include "internal/settings.hpp"
#include "internal/status_report.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"

#include <string>
#include <vector>

namespace orvex::cmd {

const Command statusCmd{
    .use = "status",
    .shortText = "Show the status of the orvex-connect service",
    .run =
        [](Arguments args) {
          // The early return keeps systemctl out of the per-file report.
          if (!args.empty()) {
            WriteOut(FileReport(std::string(StateDir),
                                std::vector<std::string>(args.begin(), args.end())));
            return;
          }
          // systemctl exits non-zero for a stopped or unknown unit; the report is the answer.
          (void)process::Run("systemctl", {"status", std::string(UnitName)},
                             process::Output::Shown);
          // The function returns normally whatever systemctl reported, so Execute ends with 0 even
          // for a stopped service; a script cannot read the service's state from the exit status.
          WriteOut(DeliveryReport(std::string(StateDir)));
        },
    .arguments = "[FILE...]",
    .touches = "Runs systemctl status orvex-connect.service and shows its report, whether the "
               "service runs or not, then what the delivery ledger in "
               "/var/lib/orvex-connect/state.db says: files delivered, pending and rejected, "
               "and the last delivery and failure. Given files, shows instead what the ledger "
               "knows of each: its state, when it was delivered or last tried, the attempts, "
               "the last error and the quarantine copy. Reading the ledger needs root.",
};

} // namespace orvex::cmd
