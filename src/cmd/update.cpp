#include "internal/update.hpp"

#include "cmd/root.hpp"

#include <string>

namespace orvex::cmd {

// The value of `update --version`.
std::string updateVersion = "latest";

const Command updateCmd{
    "update",
    "Download the latest binary and restart the service",
    [] {
      if (!RunUpdate(updateVersion)) {
        exitWith(1);
      }
    },
    {{"--version", &updateVersion, "Version to download (e.g. v1.2.3), defaults to latest"}},
    "  orvex-connect update\n  orvex-connect update --version v1.2.3"};

} // namespace orvex::cmd
