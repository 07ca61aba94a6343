#include "internal/validate.hpp"

#include "cmd/root.hpp"

#include <cstdio>

namespace orvex::cmd {

const Command validateCmd{
    "validate", "Validate configuration and directory accessibility", [] {
      const LoadedConfig loaded = LoadConfig();
      if (loaded.error) {
        std::printf("Failed to load configuration: %s\n", loaded.error->message().c_str());
        exitWith(1);
      }
      if (auto valid = ValidateConfig(loaded.config); !valid) {
        std::printf("Configuration is invalid: %s\n", valid.error().message().c_str());
        exitWith(1);
      }
      std::printf("Configuration is valid.\n");
    }};

} // namespace orvex::cmd
