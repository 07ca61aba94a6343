#include "internal/install.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

const Command installCmd{"install", "Install and start the systemd service", [] {
                           if (!RunInstall()) {
                             exitWith(1);
                           }
                         }};

} // namespace orvex::cmd
