#include "internal/config.hpp"

#include "cmd/root.hpp"

namespace orvex::cmd {

const Command configCmd{
    .use = "config",
    .shortText = "Create or update the local configuration",
    // A printed failure ends with status 1, so `config && install` stops there.
    .run =
        [](Arguments) {
          if (!RunConfig()) {
            exitWith(1);
          }
        },
    .touches = "Asks for the incident web API's address and key and for the JSON, PDF and "
               "quarantine directories, checks the answers and writes them to "
               "/etc/dunmark-orvex-connect.json (run it with sudo), creating the directories. "
               "The key is not shown while you type it; Enter keeps a value shown in brackets.",
};

} // namespace orvex::cmd
