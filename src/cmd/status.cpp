/*
 * Shows two reports one after the other, first systemctl's on the unit and then the one built from
 * the state directory.
 */
#include "cmd/root.hpp"
#include "internal/delivery.hpp"
#include "internal/settings.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"

#include <string>

namespace orvex::cmd {

const Command statusCmd{
    .use = "status",
    .shortText = "Show the status of the orvex-connect service",
    .run =
        [](Arguments) {
          // systemctl exits non-zero for a stopped or unknown unit; the report is the answer.
          (void)process::Run("systemctl", {"status", std::string(UnitName)},
                             process::Output::Shown);
          // This runs whatever systemctl returned, so the delivery figures also appear for a
          // stopped service. The handler then returns normally, which gives exit status 0.
          WriteOut(DeliveryReport(std::string(StateDir)));
        },
    .touches = "Runs systemctl status orvex-connect.service and shows its report, whether the "
               "service runs or not, then what the delivery ledger in "
               "/var/lib/orvex-connect/state.db says: files delivered, pending and rejected, "
               "and the last delivery and failure.",
};

} // namespace orvex::cmd
