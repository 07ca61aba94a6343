// What systemd knows of the installed service, and whether the files its process read when it
// started changed since.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct ServiceState {
  bool known = false;       // systemctl answered
  bool loaded = false;      // LoadState=loaded
  bool needsReload = false; // NeedDaemonReload=yes: a file changed since systemd read it
  bool enabled = false;     // UnitFileState=enabled
  bool running = false;     // ActiveState active, activating or reloading
  // When the main process started: ExecMainStartTimestampMonotonic (microseconds on the
  // monotonic clock of this boot, which no clock step moves), and the same moment on the
  // real-time clock as it is now (nanoseconds since the epoch).
  std::optional<std::int64_t> startedUs;
  std::optional<std::int64_t> startedNs;
};

// Reads the state from the text of `systemctl show` ("Key=value" lines, any order).
ServiceState ParseServiceState(std::string_view shown);

// Asks `systemctl` (the program) about `unit`; a systemctl that cannot run gives an unknown
// state.
ServiceState QueryServiceState(const std::string &systemctl, std::string_view unit);

// The record of what a started process read: the boot and its start, then one line per file
// with what identifies that file's content (inode, size, modification and status times; a
// rename or a write changes it, and no program can set a status time back).
std::string AppliedRecord(std::int64_t startedUs, const std::vector<std::string> &paths,
                          std::string_view bootId);

// Whether the process the service runs now read other files than `paths` hold: exactly, from
// `recorded` (AppliedRecord's text, written when that process started; empty when none); without a
// record of that very process, by the files' status times against its start (a file changed up to
// 50 ms before it counts as changed, since file times may lag the clock by some milliseconds).
// Missing files are no change. A service without a known start is taken for up to date.
bool ChangedSinceStart(const ServiceState &state, const std::vector<std::string> &paths,
                       std::string_view recorded, std::string_view bootId);

// This boot's identity (/proc/sys/kernel/random/boot_id), or empty.
std::string BootId();

} // namespace orvex
