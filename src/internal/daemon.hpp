// The watch daemon: configuration, directory watches, the event loop and orderly shutdown.
#pragma once

#include "internal/debouncer.hpp"
#include "internal/event_loop.hpp"
#include "internal/globals.hpp"
#include "internal/hashcache.hpp"
#include "internal/signals.hpp"
#include "internal/upload_queue.hpp"
#include "internal/validate.hpp"
#include "internal/watcher.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex {

// One watched directory and its debouncer (whose handler filters by extension and uploads).
struct dirWatch {
  std::string cleanPath;
  std::unique_ptr<Debouncer> debouncer;
};

// Timings, bounds and the configuration path; the shipped program uses the defaults.
struct DaemonSettings {
  std::string configPath = std::string(ConfigPath);
  std::chrono::nanoseconds debounce = DebounceDuration;
  UploadSettings upload;
  std::size_t workerThreads = WorkerThreads;
};

// Runs until SIGINT or SIGTERM and returns the exit status: 1 when the configuration is
// unusable or a directory cannot be watched, 0 after shutdown. Called on the main thread, which
// becomes the event loop's: one thread owns every watch, timer, job and transfer, and a fixed
// pool of WorkerThreads reads, hashes, maps and copies files.
int RunDaemon(const DaemonSettings &settings = {});

// The validated configuration, or the reason (already logged) why there is none.
Result<Config> loadValidatedConfig(const std::string &configPath);

// The JSON watch, and the PDF watch when pdf_dir is set; matching files go to `queue`.
std::vector<dirWatch> buildDirWatches(EventLoop &loop, const Config &cfg, UploadQueue &queue,
                                      std::chrono::nanoseconds debounce);

dirWatch newDirWatch(EventLoop &loop, const std::string &dir, std::string ext,
                     std::function<void(const std::string &)> handler,
                     std::chrono::nanoseconds debounce);

// The watcher with every directory registered, or nullptr (already logged).
std::unique_ptr<Watcher> mustRegisterWatcher(const std::vector<dirWatch> &watches);

void logWatchedDirs(const std::vector<dirWatch> &watches);

// Serves the loop until the daemon is to end: the first SIGINT or SIGTERM runs the shutdown
// sequence, which ends once no upload job is left.
void runEventLoop(EventLoop &loop, SignalSubscription &signals, Watcher &watcher,
                  std::vector<dirWatch> &watches, HashCache &hashCache, UploadQueue &queue);

} // namespace orvex
