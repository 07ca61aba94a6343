// The configuration record: loading, URL normalisation and validation.
#pragma once

#include "internal/settings.hpp"
#include "platform/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Five strings, in file order; empty means "not set".
struct Config {
  std::string ApiKey;
  std::string ApiUrl;
  std::string PdfDir;
  std::string JsonDir;
  std::string QuarantineDir;

  friend bool operator==(const Config &, const Config &) = default;
};

// A load keeps the record as far as it got, even when it reports an error.
struct LoadedConfig {
  Config config;
  std::optional<Error> error;
};

// Reads, decodes and normalises the configuration file. The file must be a regular one (a
// link to one is followed) and UTF-8 text without a byte-order mark.
LoadedConfig LoadConfig(const std::string &path = std::string(ConfigPath));

// Decodes the file content into a record (no normalisation).
LoadedConfig decodeConfig(std::string_view content);

// Replaces ApiUrl by its normalised form; on failure the record is unchanged.
Status NormalizeConfig(Config &config);

// What is asked of json_dir and pdf_dir: the operator's check proves they are writable (a file
// can be created in each); the daemon, which only reads them, asks for reading and searching,
// so its service may see them read-only.
enum class WatchedDirCheck { Writable, Readable };

// Success means valid. Creates missing configured directories as a side effect. quarantine_dir
// is always proved writable.
Status ValidateConfig(Config config, WatchedDirCheck watched = WatchedDirCheck::Writable);

// Which step a configuration failed at, as the detail of LoadValidConfig's error.
struct ConfigProblem {
  enum class Kind { Unloadable, Invalid };
  Kind kind;
};

// LoadConfig, then ValidateConfig: the configuration every command runs with. The error's
// message is the step's own (its cause stays reachable), its ConfigProblem says which step.
Result<Config> LoadValidConfig(const std::string &path,
                               WatchedDirCheck watched = WatchedDirCheck::Writable);
// The line a command prints for LoadValidConfig's error: "Failed to load configuration: ..."
// or "Configuration is invalid: ...".
std::string ConfigProblemLine(const Error &error);

// The problems that the values alone show, in report order; touches no file system. The
// directory probes of ValidateConfig follow these.
std::vector<std::string> valueProblems(const Config &config);

// "scheme://host[:port]" from an RFC 3986 URL; user info, path, query and fragment dropped.
Result<std::string> normalizeBaseURL(std::string_view text);

// Creates the directory if needed and proves a file can be created in it.
Status validateWritableDir(const std::string &path);

// Creates the directory if needed and proves it can be read and searched.
Status validateReadableDir(const std::string &path);

} // namespace orvex
