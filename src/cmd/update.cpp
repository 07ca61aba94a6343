/*
 * Defines the update command record and the variable behind its --version option. Execute writes
 * the parsed value into updateVersion before it calls the run function, which passes it to
 * RunUpdate and exits with 1 on a false result.
 */
#include "internal/update.hpp"

#include "cmd/root.hpp"
#include "internal/settings.hpp"

#include <optional>
#include <string>

namespace orvex::cmd {

// The value of `update --version`; "latest" when it is not given.
std::optional<std::string> updateVersion;

const Command updateCmd{
    .use = "update",
    .shortText = "Download the latest binary and restart the service",
    .example = "  orvex-connect update\n  orvex-connect update --version v1.2.3",
    .run =
        [](Arguments) {
          // Only a missing option becomes "latest"; an explicit empty value reaches RunUpdate as
          // an empty string.
          if (!RunUpdate(updateVersion.value_or("latest"))) {
            exitWith(1);
          }
        },
    .options = {{"--version", &updateVersion,
                 "Version to download (e.g. v1.2.3), defaults to latest"}},
    .touches =
        [] {
          // The text is built once, when the record is initialised, so the limits shown follow the
          // constants. The duration is cut to whole seconds: 1500 ms would read as 1 s.
          std::string text = "Downloads orvex-connect-";
          text += Architecture;
          text += " of the given version with curl from the build's package server, ";
          text += PackageBaseUrl;
          text += ", streamed into /usr/local/bin/orvex-connect.tmp (at most ";
          text += std::to_string(MaxUpdateSize / (1024 * 1024));
          text += " MiB, given up after ";
          text += std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(UpdateStallLimit).count());
          text += " s without data) and checked against the Ed25519-signed manifest beside it "
                  "(version, size, SHA-256; never older than the running version unless named) "
                  "before it replaces /usr/local/bin/orvex-connect and restarts "
                  "orvex-connect.service; needs root.";
          return text;
        }(),
};

} // namespace orvex::cmd
