#include "cmd/root.hpp"
#include "internal/globals.hpp"

#include <string>

namespace orvex::cmd {

const Command startCmd{"start", "Start the orvex-connect service", [] {
                         runShownOrExit("systemctl", {"start", std::string(UnitName)});
                       }};

} // namespace orvex::cmd
