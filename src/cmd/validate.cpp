/*
 * Loads the configuration, then validates it, and ends with status 1 at the first step that fails.
 * Messages go to standard output, which exitWith flushes before the process ends.
 */
#include "internal/validate.hpp"

#include "cmd/root.hpp"

#include <cerrno>
#include <cstdio>

namespace orvex::cmd {

const Command validateCmd{
    .use = "validate",
    .shortText = "Validate configuration and directory accessibility",
    .run =
        [](Arguments) {
          const LoadedConfig loaded = LoadConfig();
          if (loaded.error) {
            std::printf("Failed to load configuration: %s\n", loaded.error->message().c_str());
            // Only a missing file gets this hint; other load errors, such as a denied read, show
            // just the message.
            if (errnoOf(*loaded.error) == ENOENT) {
              std::printf("Run 'orvex-connect config' to create it.\n");
            }
            exitWith(1);
          }
          // Reached only after a successful load, since exitWith does not return.
          if (auto valid = ValidateConfig(loaded.config); !valid) {
            std::printf("Configuration is invalid: %s\n", valid.error().message().c_str());
            exitWith(1);
          }
          std::printf("Configuration is valid.\n");
        },
    .touches = "Reads /etc/dunmark-orvex-connect.json (readable by root only, so run it with "
               "sudo) and checks every setting; creates missing configured directories and "
               "proves that a file can be created in each. Changes nothing else.",
};

} // namespace orvex::cmd
