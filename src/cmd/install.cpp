#include "internal/install.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

void registerInstall(CLI::App &root) {
  addCommand(root, "install", "Install and start the systemd service")->callback([] {
    RunInstall();
  });
}

} // namespace orvex::cmd
