#include "internal/config.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

const Command configCmd{"config", "Create or update the local configuration", [] { RunConfig(); }};

} // namespace orvex::cmd
