#include "cmd/root.hpp"
#include "internal/install.hpp"

namespace orvex::cmd {

void registerUninstall(CLI::App &root) {
  addCommand(root, "uninstall", "Remove the service from systemd")->callback([] {
    RunUninstall();
  });
}

} // namespace orvex::cmd
