// What `status` tells of the delivery ledger: its counts and latest events, or one file's story.
// Both open the ledger read-only and never change it.
#pragma once

#include "internal/settings.hpp"

#include <string>
#include <vector>

namespace orvex {

// The ledger in `stateDir` as lines: delivered, pending and rejected files, the last delivery and
// failure; one line when the ledger is missing or cannot be read (saying to run with sudo when
// the rights are missing).
std::string DeliveryReport(const std::string &stateDir,
                           const std::string &keptChanges = std::string(KeptChangesPath));

// For each of `files` (relative to the working directory, or absolute), what the ledger in
// `stateDir` knows: its state, when it was delivered or last tried, the attempts, the last error
// and the quarantine copy; or that the ledger does not know it.
std::string FileReport(const std::string &stateDir, const std::vector<std::string> &files,
                       const std::string &keptChanges = std::string(KeptChangesPath));

} // namespace orvex
