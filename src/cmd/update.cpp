#include "cmd/root.hpp"

namespace orvex::cmd {

// Not built yet: registers nothing so that no half-working command is offered.
void registerUpdate(CLI::App &) {}

} // namespace orvex::cmd
