#include "cmd/root.hpp"
#include "internal/delivery.hpp"
#include "internal/globals.hpp"
#include "internal/helper.hpp"
#include "internal/process.hpp"

#include <string>

namespace orvex::cmd {

const Command statusCmd{
    "status", "Show the status of the orvex-connect service", [] {
      // systemctl exits non-zero for a stopped or unknown unit; the report is the answer.
      (void)process::Run("systemctl", {"status", std::string(UnitName)}, process::Output::Shown);
      WriteOut(DeliveryReport(std::string(StateDir)));
    }};

} // namespace orvex::cmd
