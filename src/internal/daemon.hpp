// The watch daemon: configuration, directory watches, the event loop and orderly shutdown.
#pragma once

#include "internal/delivery.hpp"
#include "internal/health.hpp"
#include "internal/settings.hpp"
#include "internal/upload_queue.hpp"
#include "platform/notify.hpp"

#include <chrono>
#include <stop_token>
#include <string>

namespace orvex {

// Timings, bounds and fixed paths; the shipped program uses the defaults.
struct DaemonSettings {
  std::string configPath = std::string(ConfigPath);
  std::string stateDir = std::string(StateDir);
  std::string instanceLock = std::string(InstanceLockPath);
  std::chrono::nanoseconds debounce = DebounceDuration;
  std::chrono::nanoseconds longestOpen = LongestOpenWrite;
  UploadSettings upload;
  RedeliverySettings redelivery;
  LedgerSettings ledger{LedgerWriteRetry, LedgerReopenWait, std::string(KeptChangesPath)};
  // How long a start waits for another process's lock on the ledger before it delivers from
  // memory.
  std::chrono::milliseconds ledgerLockWait = LedgerStartLockWait;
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

// The settings the `daemon` command runs with: the shipped defaults. Nothing else lives in its
// file, so the tests' build of the program can link its own, with shorter timings.
DaemonSettings DaemonDefaults();

// Runs until SIGINT or SIGTERM and returns the exit status: 1 when the configuration is
// unusable or a directory cannot be watched, 0 after shutdown. Called on the main thread, which
// becomes the event loop's: one thread owns every watch, timer, job, transfer and the ledger,
// and a fixed pool of worker threads reads, hashes, maps and copies files.
int RunDaemon(const DaemonSettings &settings = {});

} // namespace orvex
