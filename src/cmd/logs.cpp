#include "cmd/root.hpp"
#include "internal/globals.hpp"
#include "internal/process.hpp"

namespace orvex::cmd {

void registerLogs(CLI::App &root) {
  addCommand(root, "logs", "Show recent service logs and follow output")->callback([] {
    // journalctl speaks for itself on the terminal; a failure only changes the exit status.
    if (!process::Run("journalctl", {"-u", std::string(UnitName), "-f", "-n", "50"},
                      process::Output::Shown)) {
      exitWith(1);
    }
  });
}

} // namespace orvex::cmd
