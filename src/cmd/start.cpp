#include "cmd/root.hpp"
#include "internal/globals.hpp"
#include "internal/process.hpp"

namespace orvex::cmd {

void registerStart(CLI::App &root) {
  addCommand(root, "start", "Start the orvex-connect service")->callback([] {
    // systemctl speaks for itself on the terminal; a failure only changes the exit status.
    if (!process::Run("systemctl", {"start", std::string(UnitName)}, process::Output::Shown)) {
      exitWith(1);
    }
  });
}

} // namespace orvex::cmd
