// Uploading given files now, outside the daemon: each through the daemon's job, its outcome
// recorded in the delivery ledger.
#pragma once

#include "internal/settings.hpp"
#include "internal/upload_queue.hpp"

#include <string>
#include <vector>

namespace orvex {

struct ResendSettings {
  std::string configPath = std::string(ConfigPath);
  std::string stateDir = std::string(StateDir);
  UploadSettings upload;
  // How long a lock another process holds on the ledger is waited for, to open it and again to
  // record the outcomes.
  std::chrono::milliseconds lockWait = ResendLockWait;
};

// Sends each file as the daemon would (attempts, waits, records on standard output, quarantine
// on rejection) and records the outcome in the ledger; a file named twice is sent once. Files
// outside json_dir and pdf_dir, of another kind than their directory's (by extension), links
// and anything but regular files are refused with a message on standard error, and then
// nothing is sent. Returns 0 when every file was delivered and its outcome recorded (or there
// is no ledger yet), else 1.
int RunResend(const std::vector<std::string> &files, const ResendSettings &settings = {});

} // namespace orvex
