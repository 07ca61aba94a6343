// The watch daemon: configuration, directory watches, the event loop and orderly shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/counter.hpp"
#include "internal/debouncer.hpp"
#include "internal/globals.hpp"
#include "internal/hashcache.hpp"
#include "internal/uploader.hpp"
#include "internal/validate.hpp"
#include "internal/watcher.hpp"

namespace orvex {

// One watched directory and its debouncer (whose handler filters by extension and uploads).
struct dirWatch {
  std::string cleanPath;
  std::unique_ptr<Debouncer> debouncer;
};

// Timings and the configuration path; the shipped program uses the defaults.
struct DaemonSettings {
  std::string configPath = std::string(ConfigPath);
  std::chrono::nanoseconds debounce = DebounceDuration;
};

// Shared by the handlers and the jobs they start; jobs may outlive the event loop.
struct DaemonState {
  std::stop_token ctx;
  Config cfg;
  std::shared_ptr<const Uploader> uploader;
  std::shared_ptr<HashCache> hashCache;
  std::shared_ptr<Counter> jobs;
};

// Runs until SIGINT or SIGTERM and returns the exit status: 1 when the configuration is
// unusable or a directory cannot be watched, 0 after shutdown. Called on the main thread.
int RunDaemon(const DaemonSettings &settings = {});

// The validated configuration, or the reason (already logged) why there is none.
Result<Config> loadValidatedConfig(const std::string &configPath);

std::vector<dirWatch> buildDirWatches(const DaemonState &state, std::chrono::nanoseconds debounce);

dirWatch newDirWatch(const std::string &dir, std::string ext,
                     std::function<void(const std::string &)> handler,
                     std::chrono::nanoseconds debounce);

// The watcher with every directory registered, or nullptr (already logged).
std::unique_ptr<Watcher> mustRegisterWatcher(const std::vector<dirWatch> &watches);

void logWatchedDirs(const std::vector<dirWatch> &watches);

// Returns when the daemon is to end: after the shutdown sequence, or at once when the
// watcher's streams close.
void runEventLoop(std::stop_token ctx, const std::function<void()> &stop, Watcher &watcher,
                  std::vector<dirWatch> &watches, HashCache &hashCache, Counter &jobs);

} // namespace orvex
