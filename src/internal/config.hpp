// Writing the configuration file and the interactive editor behind `config`.
#pragma once

#include "internal/prompt.hpp"
#include "internal/validate.hpp"

#include <optional>
#include <string>

namespace orvex {

// The file's exact bytes: one member per line, two-blank indent, no final line end.
std::string encodeConfig(const Config &config);

// Replaces the file atomically: a temporary file beside it is written, flushed, given the old
// file's mode and owner (0600 when new), and renamed over it. When `path` is a symbolic link,
// the file it leads to is the one replaced (the temporary file beside that one), and the link
// stays.
Status persistConfig(const Config &config, const std::string &path = std::string(ConfigPath));

// Answers given on the command line, one per question. A question without one is asked at a
// terminal; otherwise it keeps the stored value.
struct ConfigFlags {
  std::optional<std::string> ApiUrl;
  // A file that holds the key, never the key itself; "-" is standard input.
  std::optional<std::string> ApiKeyFile;
  std::optional<std::string> JsonDir;
  std::optional<std::string> PdfDir;        // "-" leaves it unset
  std::optional<std::string> QuarantineDir; // "-" leaves it unset

  bool any() const { return ApiUrl || ApiKeyFile || JsonDir || PdfDir || QuarantineDir; }
};

// Asks the questions that `answered` has no flag for; returns the edited record.
Config promptConfigFields(const Config &current, const ConfigFlags &answered = {},
                          LineReader &reader = stdinReader(), int outFd = 1);

// Creates the configured directories, printing a warning for each that fails.
void createConfigDirs(const Config &config, int outFd = 1);

// The `config` command. Without flags it asks all five questions on `reader`, a pipe
// included. With flags, a result that equals the file's content leaves the file untouched and
// prints "Configuration unchanged." instead of the success line. A changed file while
// `unitFilePath` exists (the service is installed) adds how to apply it. Returns false when it
// printed a failure (nothing was saved).
[[nodiscard]] bool RunConfig(const ConfigFlags &flags = {},
                             const std::string &path = std::string(ConfigPath),
                             LineReader &reader = stdinReader(), int outFd = 1,
                             const std::string &unitFilePath = std::string(UnitFilePath));

} // namespace orvex
