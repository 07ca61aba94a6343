#include "internal/update.hpp"

#include "cmd/root.hpp"

#include <string>

namespace orvex::cmd {

// The value of `update --version`.
std::string updateVersion = "latest";

void registerUpdate(CLI::App &root) {
  CLI::App *update =
      addCommand(root, "update", "Download the latest binary and restart the service");
  update->add_option("--version", updateVersion,
                     "Version to download (e.g. v1.2.3), defaults to latest");
  // CLI11 has no example field; the footer carries the example text.
  update->footer("Examples:\n"
                 "  orvex-connect update\n"
                 "  orvex-connect update --version v1.2.3");
  update->callback([] { RunUpdate(updateVersion); });
}

} // namespace orvex::cmd
