// Small operations shared by several commands: directories, copies, systemctl.
#pragma once

#include <string>
#include <string_view>

#include "internal/error.hpp"

namespace orvex {

// Creates `path` and missing parents with mode 0755 (before the umask). An existing
// directory is success; an existing non-directory is an error.
Status EnsureDir(const std::string &path);

// Copies src to dst (created 0644 or truncated), flushed to stable storage before closing.
Status CopyFile(const std::string &src, const std::string &dst);

} // namespace orvex
