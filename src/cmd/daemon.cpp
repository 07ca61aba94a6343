#include "cmd/root.hpp"
#include "internal/daemon.hpp"

namespace orvex::cmd {

void registerDaemon(CLI::App &root) {
  addCommand(root, "daemon", "Run the file watcher in foreground mode")->callback([] {
    // Upload jobs abandoned by a closed watcher may still run: leave without destructors.
    exitWith(RunDaemon());
  });
}

} // namespace orvex::cmd
