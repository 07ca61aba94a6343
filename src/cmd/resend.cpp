/*
 * Defines the resend command record. Its run function copies the positional words into a vector
 * for RunResend and uses the returned number directly as the exit status.
 */
#include "internal/resend.hpp"

#include "cmd/root.hpp"

#include <string>
#include <vector>

namespace orvex::cmd {

const Command resendCmd{
    .use = "resend",
    .shortText = "Upload the given files now",
    .run =
        [](Arguments args) {
          // exitWith is called on success too, so control never returns to Execute and whatever
          // RunResend returns must already be a valid exit status. An empty list is passed on
          // unchanged.
          exitWith(RunResend(std::vector<std::string>(args.begin(), args.end())));
        },
    .arguments = "FILE...",
    .touches = "Uploads each named file from json_dir or pdf_dir to the incident web API now, "
               "through the same job as the daemon (attempts, waits, quarantine copy on "
               "rejection), and records the outcome in the delivery ledger in "
               "/var/lib/orvex-connect/state.db (waiting up to 30 s for another process's "
               "lock), even when the content was sent before; a file named twice is sent once. "
               "Refuses files outside those directories, files of another kind than their "
               "directory's (by extension), links and anything but regular files, before "
               "anything is sent; exits with 1 unless every file was delivered. Needs root.",
};

} // namespace orvex::cmd
