#include "cmd/root.hpp"
#include "internal/install.hpp"

namespace orvex::cmd {

const Command uninstallCmd{"uninstall", "Remove the service from systemd", [] { RunUninstall(); }};

} // namespace orvex::cmd
