/*
 * Defines the validate command record. It loads and checks the configuration through
 * LoadValidConfig and prints the outcome on standard output, the problem line included, with exit
 * status 1 on failure.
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
          const auto loaded = LoadValidConfig(std::string(ConfigPath));
          if (!loaded) {
            std::fputs(ConfigProblemLine(loaded.error()).c_str(), stdout);
            const auto *problem = loaded.error().find<ConfigProblem>();
            // The hint to create the file needs both conditions: ENOENT alone is not enough when
            // the problem is of another kind, and an unloadable file may exist but fail for
            // another reason.
            if (problem != nullptr && problem->kind == ConfigProblem::Kind::Unloadable &&
                errnoOf(loaded.error()) == ENOENT) {
              std::printf("Run 'orvex-connect config' to create it.\n");
            }
            exitWith(1);
          }
          std::printf("Configuration is valid.\n");
        },
    .touches = "Reads /etc/dunmark-orvex-connect.json (readable by root only, so run it with "
               "sudo) and checks every setting; creates missing configured directories and "
               "proves that a file can be created in each. Changes nothing else.",
};

} // namespace orvex::cmd
