#include "internal/config.hpp"

#include "cmd/framework.hpp"

#include <string>
#include <unistd.h>
#include <vector>

namespace orvex::cmd {
namespace {

// The values of config's flags.
ConfigFlags configFlags;

// `--api-key-file -` at a terminal reads the key there to the end of input, so no question
// can be asked after it: every other question needs its flag.
void refuseKeyFromTerminal() {
  if (configFlags.ApiKeyFile != "-" || ::isatty(STDIN_FILENO) != 1) {
    return;
  }
  std::vector<std::string> missing;
  for (const StringOption &option : configCmd.options) {
    if (!option.value->has_value()) {
      missing.push_back(option.name);
    }
  }
  if (missing.empty()) {
    return;
  }
  std::string listed;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  }
  const std::string path = CommandPath(configCmd);
  failUsage({"flag \"--api-key-file -\" for \"" + path +
                 "\" reads the key from the terminal the other questions are asked on: give " +
                 listed + " as well, or pipe the key in",
             {},
             path});
}

} // namespace

const Command configCmd{
    .use = "config",
    .shortText = "Create or update the local configuration",
    .example = "  sudo orvex-connect config\n"
               "  printf '%s\\n' \"$KEY\" | sudo orvex-connect config --api-key-file - \\\n"
               "    --api-url https://server:8443 --json-dir /home/pi/jsons --pdf-dir -",
    // A printed failure ends with status 1, so `config && install` stops there.
    .run =
        [](Arguments) {
          refuseKeyFromTerminal();
          if (!RunConfig(configFlags)) {
            exitWith(1);
          }
        },
    // Each value is saved: a repeated flag is refused rather than one of its values guessed.
    .options = {{"--api-url", &configFlags.ApiUrl, "Dunmark WebAPI URL, e.g. https://server:8443",
                 "url", Repeated::Refused},
                {"--api-key-file", &configFlags.ApiKeyFile,
                 "File that holds the API key; - reads standard input", "file", Repeated::Refused},
                {"--json-dir", &configFlags.JsonDir, "Path to the JSON directory", "dir",
                 Repeated::Refused},
                {"--pdf-dir", &configFlags.PdfDir, "Path to the PDF directory; - leaves it unset",
                 "dir", Repeated::Refused},
                {"--quarantine-dir", &configFlags.QuarantineDir,
                 "Path to the quarantine directory; - leaves it unset", "dir", Repeated::Refused}},
    .touches = "Asks for the incident web API's address and key and for the JSON, PDF and "
               "quarantine directories, checks the answers and writes them to "
               "/etc/dunmark-orvex-connect.json (run it with sudo), creating the directories. "
               "The key is not shown while you type it; Enter keeps a value shown in brackets. "
               "Flags answer their questions: the others are still asked at a terminal and keep "
               "their stored values otherwise, so a script configures in one command. The key "
               "comes from a file or standard input, never from the command line, which every "
               "user can read.",
};

} // namespace orvex::cmd
