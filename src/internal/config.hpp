// Writing the configuration file and the interactive editor behind `config`.
#pragma once

#include "internal/prompt.hpp"
#include "internal/validate.hpp"

#include <string>

namespace orvex {

// The file's exact bytes: one member per line, two-blank indent, no final line end.
std::string encodeConfig(const Config &config);

// Replaces the file atomically: a temporary file beside it is written, flushed, given the old
// file's mode and owner (0600 when new), and renamed over it.
Status persistConfig(const Config &config, const std::string &path = std::string(ConfigPath));

// Asks the five questions; returns the edited record.
Config promptConfigFields(const Config &current, LineReader &reader = stdinReader(), int outFd = 1);

// Creates the configured directories, printing a warning for each that fails.
void createConfigDirs(const Config &config, int outFd = 1);

// The `config` command. Returns false when it printed a failure (nothing was saved).
[[nodiscard]] bool RunConfig(const std::string &path = std::string(ConfigPath),
                             LineReader &reader = stdinReader(), int outFd = 1);

} // namespace orvex
