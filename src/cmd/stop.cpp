#include "cmd/root.hpp"
#include "internal/globals.hpp"

#include <string>

namespace orvex::cmd {

const Command stopCmd{"stop", "Stop the orvex-connect service", [] {
                        runShownOrExit("systemctl", {"stop", std::string(UnitName)});
                      }};

} // namespace orvex::cmd
