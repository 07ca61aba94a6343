#include "internal/config.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

// A printed failure ends with status 1, so `config && install` stops there.
const Command configCmd{"config", "Create or update the local configuration", [] {
                          if (!RunConfig()) {
                            exitWith(1);
                          }
                        }};

} // namespace orvex::cmd
