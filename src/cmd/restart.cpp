#include "cmd/root.hpp"
#include "internal/globals.hpp"

#include <string>

namespace orvex::cmd {

const Command restartCmd{"restart", "Restart the orvex-connect service", [] {
                           runShownOrExit("systemctl", {"restart", std::string(UnitName)});
                         }};

} // namespace orvex::cmd
