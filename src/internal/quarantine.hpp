// Quarantine copies: a failed file copied, never moved, into the quarantine directory.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// Copies the open file `source` (read from its start) into the quarantine directory under a
// name time-stamped with `now` (local time) and logs the outcome. Never writes through a link,
// never replaces a file (a clash adds "-1", "-2", ... before the extension), leaves no partial
// copy, and gives the copy at most the source's permission bits (0644 at the most). With
// `source` < 0 the file is opened here (without following a link). Returns the copy made, if
// any.
struct QuarantineCopy {
  std::string dest;
  std::string digest; // SHA-256 of the bytes copied
};
std::optional<QuarantineCopy> copyToQuarantine(const std::string &quarantineDir,
                                               const std::string &filePath, int source,
                                               std::time_t now = std::time(nullptr));

// The name limit assumed when the file system does not tell its own.
inline constexpr std::size_t DefaultNameMax = 255;

// "<stem>_YYYYMMDD-HHMMSS<extension>" for the base name of a failed file, with "-<copyNumber>"
// before the extension when copyNumber > 0. A name over `nameMax` bytes loses the end of its
// stem, then if need be the end of its extension, never splitting a UTF-8 character; the time
// stamp and the number always stay. A name that fits is never changed.
std::string quarantineFileName(std::string_view baseName, const std::tm &localTime,
                               int copyNumber = 0, std::size_t nameMax = DefaultNameMax);

} // namespace orvex
