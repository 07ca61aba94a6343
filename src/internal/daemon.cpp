#include "internal/daemon.hpp"

#include "internal/log.hpp"
#include "internal/paths.hpp"
#include "internal/unicode.hpp"
#include "internal/work_pool.hpp"

#include <malloc.h>
#include <sys/epoll.h>

namespace orvex {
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

dirWatch newDirWatch(EventLoop &loop, const std::string &dir, std::string ext,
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
  return dirWatch{paths::CleanPath(dir), NewDebouncer(loop, debounce, std::move(filter))};
}

std::vector<dirWatch> buildDirWatches(EventLoop &loop, const Config &cfg, UploadQueue &queue,
                                      std::chrono::nanoseconds debounce) {
  auto uploadTo = [&queue](FileKind kind, std::string url) {
    return [&queue, target = UploadTarget{kind, std::move(url)}](const std::string &path) {
      queue.Submit(path, target);
    };
  };
  std::vector<dirWatch> watches;
  watches.push_back(newDirWatch(loop, cfg.JsonDir, ".json",
                                uploadTo(FileKind::Json, cfg.ApiUrl + "/api/incident/generic"),
                                debounce));
  if (!cfg.PdfDir.empty()) {
    watches.push_back(newDirWatch(loop, cfg.PdfDir, ".pdf",
                                  uploadTo(FileKind::Pdf, cfg.ApiUrl + "/api/incident/pdf"),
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
    log::Info("File watcher started",
              {{"dir", watches[0].cleanPath}, {"dir", watches[1].cleanPath}});
  }
}

void runEventLoop(EventLoop &loop, SignalSubscription &signals, Watcher &watcher,
                  std::vector<dirWatch> &watches, HashCache &hashCache, UploadQueue &queue) {
  auto onItem = [&watches, &hashCache](WatchItem item) {
    if (item.kind == WatchItem::Kind::Error) {
      log::Err("Watcher error", {{"error", *item.error}});
      return;
    }
    const WatchEvent &event = item.event;
    if ((event.op & OpRemove) != 0) {
      hashCache.Remove(event.name);
      return;
    }
    const std::string dir = paths::DirOf(event.name);
    for (dirWatch &watch : watches) {
      if (watch.cleanPath == dir) {
        watch.debouncer->Handle(event);
        return;
      }
    }
  };
  static_cast<void>(loop.Watch(watcher.fd(), EPOLLIN,
                               [&watcher, &onItem](std::uint32_t) { watcher.Drain(onItem); }));

  auto shutdown = [&] {
    log::Info("Shutdown signal received. Gracefully shutting down...");
    signals.Stop();
    loop.Unwatch(signals.fd());
    // Once every debouncer has stopped no new job starts, so the jobs can only end.
    for (dirWatch &watch : watches) {
      watch.debouncer->Stop();
    }
    loop.Unwatch(watcher.fd());
    queue.OnIdle([&loop] {
      log::Info("All uploads finished. Exiting.");
      loop.Quit();
    });
    queue.Cancel();
  };
  if (signals.fd() >= 0) {
    static_cast<void>(loop.Watch(signals.fd(), EPOLLIN, [&signals, &shutdown](std::uint32_t) {
      if (signals.Take()) {
        shutdown();
      }
    }));
  }
  loop.Run();
}

int RunDaemon(const DaemonSettings &settings) {
  log::Info("Starting orvex-connect daemon");
  auto cfg = loadValidatedConfig(settings.configPath);
  if (!cfg) {
    return 1;
  }
  // Few threads need few malloc arenas; each idle arena would keep memory of its own.
  ::mallopt(M_ARENA_MAX, 2);
  SignalSubscription signals;
  auto loop = EventLoop::Create();
  auto pool = loop ? WorkPool::Create(settings.workerThreads)
                   : Result<std::unique_ptr<WorkPool>>(std::unexpected(loop.error()));
  if (!pool) {
    log::Err("Failed to start the daemon", {{"error", pool.error()}});
    return 1;
  }
  const std::unique_ptr<HashCache> hashCache = NewHashCache();
  auto queue = UploadQueue::Create(**loop, **pool, cfg->ApiKey, cfg->QuarantineDir, hashCache.get(),
                                   settings.upload);
  if (!queue) {
    log::Err("Failed to start the daemon", {{"error", queue.error()}});
    return 1;
  }
  std::vector<dirWatch> watches = buildDirWatches(**loop, *cfg, **queue, settings.debounce);
  std::unique_ptr<Watcher> watcher = mustRegisterWatcher(watches);
  if (watcher == nullptr) {
    return 1;
  }
  logWatchedDirs(watches);
  runEventLoop(**loop, signals, *watcher, watches, *hashCache, **queue);
  watcher->Close();
  signals.Stop();
  return 0;
}

} // namespace orvex
