// One daemon at a time: two would send every file twice.
#pragma once

#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <string>

namespace orvex {

// Takes the lock at `lockPath` (creating its directory, mode 0755, when missing) and writes this
// process's id into it. The lock is held as long as the returned descriptor is open; the kernel
// releases it when the process ends, however it ends. Logs the ERROR record when another daemon
// holds it, or when it cannot be taken at all: in both cases the daemon must not run.
Result<fs::Fd> LockInstance(const std::string &lockPath);

} // namespace orvex
