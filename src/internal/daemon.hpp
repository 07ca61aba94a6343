// The watch daemon: configuration, directory watches, the event loop and orderly shutdown.
#pragma once

#include "internal/debouncer.hpp"
#include "internal/delivery.hpp"
#include "internal/health.hpp"
#include "internal/settings.hpp"
#include "internal/upload_queue.hpp"
#include "internal/validate.hpp"
#include "internal/watched_dirs.hpp"
#include "platform/event_loop.hpp"
#include "platform/notify.hpp"
#include "platform/watcher.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvex {

// One watched directory and its debouncer (whose handler filters by extension and uploads).
struct dirWatch {
  const WatchedDir *dir; // in the table the watches were built from
  std::unique_ptr<Debouncer> debouncer;
  bool gone = false; // deleted or moved away; watched again once it reappears
  // Which directory the watch was last set on, to tell a late report about the one it
  // replaced from news about this one.
  dev_t device = 0;
  ino_t inode = 0;
};

// Timings, bounds and fixed paths; the shipped program uses the defaults.
struct DaemonSettings {
  std::string configPath = std::string(ConfigPath);
  std::string stateDir = std::string(StateDir);
  std::string instanceLock = std::string(InstanceLockPath);
  std::chrono::nanoseconds debounce = DebounceDuration;
  std::chrono::nanoseconds longestOpen = LongestOpenWrite;
  UploadSettings upload;
  RedeliverySettings redelivery;
  LedgerSettings ledger;
  std::size_t workerThreads = WorkerThreads;
  // Fires the shutdown as SIGINT or SIGTERM do (for running the daemon inside a test).
  std::stop_token stop;
  // Where readiness, watchdog pings, the status line and stopping are reported (by default
  // nowhere).
  Notifier notifier{std::string()};
  // Where the health file for the node exporter is kept (by default nowhere; the shipped
  // program asks TextfileDirFromEnvironment), and how often at most it and the status line
  // are refreshed.
  std::string textfileDir;
  std::chrono::nanoseconds healthInterval = HealthInterval;
};

// Runs until SIGINT or SIGTERM and returns the exit status: 1 when the configuration is
// unusable or a directory cannot be watched, 0 after shutdown. Called on the main thread, which
// becomes the event loop's: one thread owns every watch, timer, job, transfer and the ledger,
// and a fixed pool of worker threads reads, hashes, maps and copies files.
int RunDaemon(const DaemonSettings &settings = {});

// The validated configuration, or the reason (already logged) why there is none.
Result<Config> loadValidatedConfig(const std::string &configPath);

// One watch per watched directory, in the table's order; matching files go to `queue`.
std::vector<dirWatch> buildDirWatches(EventLoop &loop, const WatchedDirs &dirs, UploadQueue &queue,
                                      const DaemonSettings &settings);

// The directory's watch, whose debouncer passes on to `handler` only the directory's kind.
dirWatch newDirWatch(EventLoop &loop, const WatchedDir &dir,
                     std::function<void(const std::string &)> handler,
                     const DaemonSettings &settings);

// The watcher with every directory registered, or nullptr (already logged).
std::unique_ptr<Watcher> mustRegisterWatcher(const std::vector<dirWatch> &watches);

void logWatchedDirs(const std::vector<dirWatch> &watches);

} // namespace orvex
