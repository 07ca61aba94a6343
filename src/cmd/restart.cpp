#include "cmd/root.hpp"
#include "internal/globals.hpp"
#include "internal/process.hpp"

namespace orvex::cmd {

void registerRestart(CLI::App &root) {
  addCommand(root, "restart", "Restart the orvex-connect service")->callback([] {
    // systemctl speaks for itself on the terminal; a failure only changes the exit status.
    if (!process::Run("systemctl", {"restart", std::string(UnitName)}, process::Output::Shown)) {
      exitWith(1);
    }
  });
}

} // namespace orvex::cmd
