#include "internal/daemon.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

// Upload jobs abandoned by a closed watcher may still run: leave without destructors.
const Command daemonCmd{"daemon", "Run the file watcher in foreground mode",
                        [] { exitWith(RunDaemon()); }};

} // namespace orvex::cmd
