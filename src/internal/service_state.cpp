/*
 * Tells whether files a running service depends on have changed since it started.
 * QueryServiceState runs `show` on the unit and ParseServiceState turns the output into a
 * ServiceState, with the start time on both the monotonic and the wall clock. AppliedRecord
 * describes the files as they are now, headed by the boot and the start it belongs to.
 * ChangedSinceStart compares such a record when it is of the current start, and otherwise falls
 * back on file change times.
 */
#include "internal/service_state.hpp"

#include "internal/settings.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

#include <charconv>
#include <chrono>
#include <ctime>
#include <sys/stat.h>

namespace orvex {
namespace {

std::int64_t nowNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t ns(const timespec &time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The closing line feed is part of what ChangedSinceStart matches, so a start at 12 is not taken
// for one at 123.
std::string processLine(std::int64_t startedUs, std::string_view bootId) {
  return "boot " + std::string(bootId) + " started " + std::to_string(startedUs) + "\n";
}

} // namespace

ServiceState ParseServiceState(std::string_view shown) {
  ServiceState state;
  while (!shown.empty()) {
    const std::size_t end = shown.find('\n');
    // On a last line without a line feed `end` is npos, and substr then takes all that remains.
    const std::string_view line = shown.substr(0, end);
    shown = end == std::string_view::npos ? std::string_view() : shown.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "LoadState") {
      state.known = true;
      state.loaded = value == "loaded";
    } else if (key == "NeedDaemonReload") {
      state.needsReload = value == "yes";
    } else if (key == "UnitFileState") {
      state.enabled = value == "enabled";
    } else if (key == "ActiveState") {
      state.running = value == "active" || value == "activating" || value == "reloading";
    } else if (key == "ExecMainStartTimestampMonotonic") {
      std::int64_t usec = 0;
      const auto [at, code] = std::from_chars(value.data(), value.data() + value.size(), usec);
      // The whole value must be a positive number; for 0, an empty value or trailing text both
      // start times stay unset.
      if (code == std::errc() && at == value.data() + value.size() && usec > 0) {
        state.startedUs = usec;
        // The start is moved to the wall clock by its age: started at 200 s with the monotonic
        // clock at 500 s, it lies 300 s before the current wall time.
        const std::int64_t agoNs = nowNs(CLOCK_MONOTONIC) - usec * 1000;
        state.startedNs = nowNs(CLOCK_REALTIME) - agoNs;
      }
    }
  }
  return state;
}

ServiceState QueryServiceState(const std::string &systemctl, std::string_view unit) {
  const auto shown =
      process::RunCaptured(systemctl,
                           {"show",
                            "--property=LoadState,NeedDaemonReload,UnitFileState,ActiveState,"
                            "ExecMainStartTimestampMonotonic",
                            std::string(unit)},
                           std::chrono::seconds(30));
  // A failed run gives a default state, in which ChangedSinceStart finds no start time.
  if (!shown || !shown->termination.succeeded()) {
    return {};
  }
  return ParseServiceState(shown->out);
}

std::string AppliedRecord(std::int64_t startedUs, const std::vector<std::string> &paths,
                          std::string_view bootId) {
  std::string record = processLine(startedUs, bootId);
  for (const std::string &path : paths) {
    struct stat info {};
    // Inode, size and both times go in, so a file replaced by another of equal size still alters
    // the record. "missing" makes a file that appears or vanishes later show up too.
    if (::stat(path.c_str(), &info) == 0) {
      record += std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
                std::to_string(ns(info.st_mtim)) + " " + std::to_string(ns(info.st_ctim));
    } else {
      record += "missing";
    }
    record += " " + path + "\n";
  }
  return record;
}

bool ChangedSinceStart(const ServiceState &state, const std::vector<std::string> &paths,
                       std::string_view recorded, std::string_view bootId) {
  // Without a start time there is nothing to compare with, and the answer is no change.
  if (!state.startedUs || !state.startedNs) {
    return false;
  }
  // Only a record of this very boot and start is compared, as text, so `paths` must come in the
  // order used when it was written.
  if (!bootId.empty() && recorded.starts_with(processLine(*state.startedUs, bootId))) {
    return recorded != AppliedRecord(*state.startedUs, paths, bootId);
  }
  for (const std::string &path : paths) {
    struct stat info {};
    // The change time is used since, unlike the modification time, it cannot be set back with
    // utimensat. Changes up to FileTimeLagNs before the computed start count as well.
    if (::stat(path.c_str(), &info) == 0 && ns(info.st_ctim) > *state.startedNs - FileTimeLagNs) {
      return true;
    }
  }
  return false;
}

std::string BootId() {
  const auto id = fs::ReadFile("/proc/sys/kernel/random/boot_id");
  // Trimmed because the kernel ends the id with a line feed, which would split the head line of
  // the record. An unreadable id gives an empty string, and ChangedSinceStart then ignores the
  // record.
  return id ? std::string(unicode::TrimSpace(*id)) : std::string();
}

} // namespace orvex
