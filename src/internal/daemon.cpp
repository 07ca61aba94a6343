#include "internal/daemon.hpp"

#include <system_error>
#include <thread>

#include "internal/log.hpp"
#include "internal/paths.hpp"
#include "internal/signals.hpp"
#include "internal/unicode.hpp"

namespace orvex {
namespace {

using UploadOperation = void (Uploader::*)(std::stop_token, const std::string &,
                                           const std::string &, const std::string &) const;

// Runs on a debounce expiry thread: skips unchanged content, then starts a job of its own.
std::function<void(const std::string &)> uploadHandler(const DaemonState &state,
                                                       UploadOperation upload,
                                                       std::string targetUrl) {
  return [state, upload, targetUrl = std::move(targetUrl)](const std::string &path) {
    if (!state.hashCache->Changed(path)) {
      return;
    }
    state.jobs->Increment();
    try {
      std::thread([state, upload, targetUrl, path] {
        ((*state.uploader).*upload)(state.ctx, path, targetUrl, state.cfg.ApiKey);
        state.jobs->Decrement();
      }).detach();
    } catch (const std::system_error &error) {
      // Out of threads: the file stays where it is and is tried again at its next change.
      state.jobs->Decrement();
      log::Err("Failed to start upload", {{"file", path}, {"error", error.what()}});
    }
  };
}

} // namespace

Result<Config> loadValidatedConfig(const std::string &configPath) {
  LoadedConfig loaded = LoadConfig(configPath);
  if (loaded.error) {
    log::Err("Failed to load config. Please run 'orvex-connect config'.",
             {{"error", *loaded.error}});
    return fail(*loaded.error);
  }
  if (auto valid = ValidateConfig(loaded.config); !valid) {
    log::Err("Invalid config. Please run 'orvex-connect validate'.", {{"error", valid.error()}});
    return fail(valid.error());
  }
  return loaded.config;
}

dirWatch newDirWatch(const std::string &dir, std::string ext,
                     std::function<void(const std::string &)> handler,
                     std::chrono::nanoseconds debounce) {
  auto filter = [ext = std::move(ext), handler = std::move(handler)](const std::string &path) {
    if (unicode::SimpleLower(paths::FinalExtension(path)) == ext) {
      handler(path);
      return;
    }
    log::Debug("Watcher: ignoring file with unexpected extension",
               {{"file", path}, {"expected_ext", ext}});
  };
  return dirWatch{paths::CleanPath(dir), NewDebouncer(debounce, std::move(filter))};
}

std::vector<dirWatch> buildDirWatches(const DaemonState &state,
                                      std::chrono::nanoseconds debounce) {
  std::vector<dirWatch> watches;
  watches.push_back(newDirWatch(
      state.cfg.JsonDir, ".json",
      uploadHandler(state, &Uploader::UploadJSON, state.cfg.ApiUrl + "/api/incident/generic"),
      debounce));
  if (!state.cfg.PdfDir.empty()) {
    watches.push_back(newDirWatch(
        state.cfg.PdfDir, ".pdf",
        uploadHandler(state, &Uploader::UploadPDF, state.cfg.ApiUrl + "/api/incident/pdf"),
        debounce));
  }
  return watches;
}

std::unique_ptr<Watcher> mustRegisterWatcher(const std::vector<dirWatch> &watches) {
  auto watcher = Watcher::Create();
  if (!watcher) {
    log::Err("Failed to create file watcher", {{"error", watcher.error()}});
    return nullptr;
  }
  for (const dirWatch &watch : watches) {
    if (auto added = (*watcher)->Add(watch.cleanPath); !added) {
      log::Err("Failed to watch directory", {{"path", watch.cleanPath}, {"error", added.error()}});
      (*watcher)->Close();
      return nullptr;
    }
  }
  return std::move(*watcher);
}

void logWatchedDirs(const std::vector<dirWatch> &watches) {
  if (watches.size() == 1) {
    log::Info("File watcher started", {{"dir", watches[0].cleanPath}});
  } else {
    log::Info("File watcher started", {{"dir", watches[0].cleanPath}, {"dir", watches[1].cleanPath}});
  }
}

void runEventLoop(std::stop_token ctx, const std::function<void()> &stop, Watcher &watcher,
                  std::vector<dirWatch> &watches, HashCache &hashCache, Counter &jobs) {
  for (;;) {
    WatchItem item = watcher.Next(ctx);
    switch (item.kind) {
    case WatchItem::Kind::Closed:
      return;
    case WatchItem::Kind::Error:
      log::Err("Watcher error", {{"error", *item.error}});
      break;
    case WatchItem::Kind::Event: {
      const WatchEvent &event = item.event;
      if ((event.op & OpRemove) != 0) {
        hashCache.Remove(event.name);
        break;
      }
      const std::string dir = paths::DirOf(event.name);
      for (dirWatch &watch : watches) {
        if (watch.cleanPath == dir) {
          watch.debouncer->Handle(event);
          break;
        }
      }
      break;
    }
    case WatchItem::Kind::Cancelled:
      log::Info("Shutdown signal received. Gracefully shutting down...");
      stop();
      // Once every debouncer has stopped no handler runs, so the job count can only fall.
      for (dirWatch &watch : watches) {
        watch.debouncer->Stop();
      }
      jobs.Wait();
      log::Info("All uploads finished. Exiting.");
      return;
    }
  }
}

int RunDaemon(const DaemonSettings &settings) {
  log::Info("Starting orvex-connect daemon");
  auto cfg = loadValidatedConfig(settings.configPath);
  if (!cfg) {
    return 1;
  }
  SignalSubscription signals; // its destructor is the deferred stop
  const DaemonState state{signals.token(), *cfg,
                          std::make_shared<const Uploader>(NewUploader(cfg->QuarantineDir)),
                          NewHashCache(), std::make_shared<Counter>()};
  std::vector<dirWatch> watches = buildDirWatches(state, settings.debounce);
  std::unique_ptr<Watcher> watcher = mustRegisterWatcher(watches);
  if (watcher == nullptr) {
    return 1;
  }
  logWatchedDirs(watches);
  runEventLoop(state.ctx, [&signals] { signals.Stop(); }, *watcher, watches, *state.hashCache,
               *state.jobs);
  watcher->Close();
  signals.Stop();
  return 0;
}

} // namespace orvex
