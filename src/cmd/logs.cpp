#include "cmd/root.hpp"
#include "internal/globals.hpp"

#include <string>

namespace orvex::cmd {

const Command logsCmd{
    "logs", "Show recent service logs and follow output", [] {
      runShownOrExit("journalctl", {"-u", std::string(UnitName), "-f", "-n", "50"});
    }};

} // namespace orvex::cmd
