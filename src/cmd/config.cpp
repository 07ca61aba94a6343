#include "internal/config.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

void registerConfig(CLI::App &root) {
  addCommand(root, "config", "Create or update the local configuration")->callback([] {
    RunConfig();
  });
}

} // namespace orvex::cmd
