#include "internal/install.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

const Command installCmd{"install", "Install and start the systemd service", [] { RunInstall(); }};

} // namespace orvex::cmd
