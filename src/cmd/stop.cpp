#include "cmd/root.hpp"
#include "internal/globals.hpp"
#include "internal/process.hpp"

namespace orvex::cmd {

void registerStop(CLI::App &root) {
  addCommand(root, "stop", "Stop the orvex-connect service")->callback([] {
    // systemctl speaks for itself on the terminal; a failure only changes the exit status.
    if (!process::Run("systemctl", {"stop", std::string(UnitName)}, process::Output::Shown)) {
      exitWith(1);
    }
  });
}

} // namespace orvex::cmd
