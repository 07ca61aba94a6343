#include "internal/daemon.hpp"

#include "internal/hashcache.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"
#include "platform/work_pool.hpp"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/stat.h>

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
                     const DaemonSettings &settings) {
  auto filter = [ext, handler = std::move(handler)](const std::string &path) {
    if (unicode::SimpleLower(paths::FinalExtension(path)) == ext) {
      handler(path);
      return;
    }
    log::Debug("Watcher: ignoring file with unexpected extension",
               {{"file", path}, {"expected_ext", ext}});
  };
  return dirWatch{paths::CleanPath(dir),
                  NewDebouncer(loop, settings.debounce, std::move(filter), settings.longestOpen),
                  std::move(ext), UploadTarget{}, false};
}

std::vector<dirWatch> buildDirWatches(EventLoop &loop, const Config &cfg, UploadQueue &queue,
                                      const DaemonSettings &settings) {
  auto add = [&](std::vector<dirWatch> &watches, const std::string &dir, const char *ext,
                 UploadTarget target) {
    dirWatch watch = newDirWatch(
        loop, dir, ext, [&queue, target](const std::string &path) { queue.Submit(path, target); },
        settings);
    watch.target = std::move(target);
    watches.push_back(std::move(watch));
  };
  std::vector<dirWatch> watches;
  add(watches, cfg.JsonDir, ".json",
      UploadTarget{FileKind::Json, cfg.ApiUrl + "/api/incident/generic"});
  if (!cfg.PdfDir.empty()) {
    add(watches, cfg.PdfDir, ".pdf", UploadTarget{FileKind::Pdf, cfg.ApiUrl + "/api/incident/pdf"});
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

namespace {

// The running daemon: every piece it owns, driven from the loop thread.
class Running {
public:
  Running(EventLoop &loop, SignalSubscription &signals, Watcher &watcher,
          std::vector<dirWatch> &watches, UploadQueue &queue, Delivery *delivery,
          HashCache *hashCache)
      : loop_(loop), signals_(signals), watcher_(watcher), watches_(watches), queue_(queue),
        delivery_(delivery), hashCache_(hashCache) {
    for (dirWatch &watch : watches_) {
      struct stat info {};
      if (::stat(watch.cleanPath.c_str(), &info) == 0) {
        remember(watch, info);
      }
    }
  }

  // `startedAtNs`: files modified from then on were not there at a first start.
  void Run(bool firstStart, std::int64_t startedAtNs, std::stop_token stop) {
    static_cast<void>(loop_.Watch(watcher_.fd(), EPOLLIN, [this](std::uint32_t) {
      watcher_.Drain([this](WatchItem item) { onItem(std::move(item)); });
    }));
    if (signals_.fd() >= 0) {
      static_cast<void>(loop_.Watch(signals_.fd(), EPOLLIN, [this](std::uint32_t) {
        if (signals_.Take()) {
          shutdown();
        }
      }));
    }
    const std::stop_callback onStop(stop, [this] { loop_.Post([this] { shutdown(); }); });
    if (delivery_ != nullptr) {
      // A scan's finds take the same road as events: a file still being written when it is
      // found waits for its quiet time like any other.
      delivery_->OnFound([this](const std::string &path, const WatchedDir &) {
        onItem(WatchItem{WatchItem::Kind::Event, WatchEvent{path, OpCreate}, std::nullopt});
      });
      delivery_->Scan(firstStart, startedAtNs);
    }
    loop_.Run();
  }

private:
  void onItem(WatchItem item) {
    if (item.kind == WatchItem::Kind::Error) {
      log::Err("Watcher error", {{"error", *item.error}});
      if (item.error->find<Overflow>() != nullptr && delivery_ != nullptr) {
        // Events were dropped: the directories themselves say what is new.
        delivery_->Scan(false);
      }
      return;
    }
    const WatchEvent &event = item.event;
    for (dirWatch &watch : watches_) {
      if (event.name == watch.cleanPath && (event.op & (OpRemove | OpRename)) != 0 && !watch.gone) {
        goneOrBack(watch);
      } else if (watch.gone && (event.op & OpCreate) != 0 &&
                 (watch.cleanPath == event.name || watch.cleanPath.starts_with(event.name + "/"))) {
        rewatch(watch);
      }
    }
    if ((event.op & OpRemove) != 0) {
      if (delivery_ != nullptr) {
        delivery_->Forget(event.name);
      } else {
        hashCache_->Remove(event.name);
      }
      return;
    }
    const std::string dir = paths::DirOf(event.name);
    for (dirWatch &watch : watches_) {
      if (watch.cleanPath == dir) {
        watch.debouncer->Handle(event);
        return;
      }
    }
  }

  static void remember(dirWatch &watch, const struct stat &info) {
    watch.device = info.st_dev;
    watch.inode = info.st_ino;
  }

  // The watched directory was reported removed or moved. When the same directory is at its
  // path again (the report came from the watch it replaced, or it was moved back) it is
  // watched anew and scanned for what came meanwhile, without a word; otherwise it is lost.
  void goneOrBack(dirWatch &watch) {
    struct stat info {};
    if (::stat(watch.cleanPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_dev == watch.device && info.st_ino == watch.inode &&
        watcher_.Add(watch.cleanPath)) {
      if (delivery_ != nullptr) {
        delivery_->Scan(false);
      }
      return;
    }
    lost(watch);
  }

  // A watched directory was deleted or moved away: say so once, and wait for it to come back
  // through a watch on the nearest directory above it that exists.
  void lost(dirWatch &watch) {
    watch.gone = true;
    log::Err("Watched directory is gone, waiting for it to reappear", {{"dir", watch.cleanPath}});
    rewatch(watch);
  }

  void rewatch(dirWatch &watch) {
    if (stopping_) {
      return;
    }
    struct stat info {};
    if (::stat(watch.cleanPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        watcher_.Add(watch.cleanPath)) {
      watch.gone = false;
      remember(watch, info);
      log::Info("Watching directory again", {{"dir", watch.cleanPath}});
      if (delivery_ != nullptr) {
        delivery_->Scan(false);
      }
      return;
    }
    std::string above = paths::DirOf(watch.cleanPath);
    while (above != "/" && above != "." &&
           !(::stat(above.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
      above = paths::DirOf(above);
    }
    static_cast<void>(watcher_.Add(above));
    // It may have come back while the watch above was being set up.
    if (::stat(watch.cleanPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      rewatch(watch);
    }
  }

  void shutdown() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    log::Info("Shutdown signal received. Gracefully shutting down...");
    signals_.Stop();
    if (signals_.fd() >= 0) {
      loop_.Unwatch(signals_.fd());
    }
    // Once every debouncer has stopped no new job starts, so the jobs can only end.
    for (dirWatch &watch : watches_) {
      watch.debouncer->Stop();
    }
    loop_.Unwatch(watcher_.fd());
    queue_.OnIdle([this] {
      if (delivery_ != nullptr) {
        delivery_->Flush();
      }
      log::Info("All uploads finished. Exiting.");
      loop_.Quit();
    });
    queue_.Cancel();
  }

  EventLoop &loop_;
  SignalSubscription &signals_;
  Watcher &watcher_;
  std::vector<dirWatch> &watches_;
  UploadQueue &queue_;
  Delivery *delivery_;
  HashCache *hashCache_;
  bool stopping_ = false;
};

} // namespace

int RunDaemon(const DaemonSettings &settings) {
  log::Info("Starting orvex-connect daemon");
  const std::int64_t startedAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  auto cfg = loadValidatedConfig(settings.configPath);
  if (!cfg) {
    return 1;
  }
  // Few threads need few malloc arenas; each idle arena would keep memory of its own.
  ::mallopt(M_ARENA_MAX, 2);
  SignalSubscription signals;
  auto loop = EventLoop::Create();
  if (!loop) {
    log::Err("Failed to start the daemon", {{"error", loop.error()}});
    return 1;
  }
  auto pool = WorkPool::Create(settings.workerThreads);
  if (!pool) {
    log::Err("Failed to start the daemon", {{"error", pool.error()}});
    return 1;
  }
  EventLoop &l = **loop;

  auto ledger = Ledger::Open(settings.stateDir);
  bool firstStart = false;
  std::unique_ptr<Ledger> opened;
  if (!ledger) {
    // Uploads matter more than their record: run on, remembering content in memory only.
    log::Err("Delivery ledger unavailable, delivery state is kept in memory only",
             {{"dir", settings.stateDir}, {"error", ledger.error()}});
  } else {
    if (ledger->movedAside) {
      log::Err("Delivery ledger was damaged, moved it aside and started a new one",
               {{"moved_to", *ledger->movedAside}, {"error", *ledger->damage}});
    }
    firstStart = ledger->created;
    opened = std::move(ledger->ledger);
  }
  const std::unique_ptr<HashCache> hashCache = NewHashCache();
  std::unique_ptr<Delivery> delivery;
  std::vector<WatchedDir> scanned;
  auto queue =
      UploadQueue::Create(l, **pool, cfg->ApiKey, cfg->QuarantineDir, nullptr, settings.upload);
  if (!queue) {
    log::Err("Failed to start the daemon", {{"error", queue.error()}});
    return 1;
  }
  std::vector<dirWatch> watches = buildDirWatches(l, *cfg, **queue, settings);
  for (const dirWatch &watch : watches) {
    scanned.push_back(WatchedDir{watch.cleanPath, watch.extension, watch.target});
  }
  if (opened) {
    delivery = std::make_unique<Delivery>(l, **pool, std::move(opened), std::move(scanned),
                                          settings.redelivery);
    delivery->Attach(**queue);
    (*queue)->SetContentCheck(delivery.get());
    (*queue)->OnEnd([d = delivery.get()](const JobReport &report) { d->JobEnded(report); });
  } else {
    (*queue)->SetContentCheck(hashCache.get());
  }
  std::unique_ptr<Watcher> watcher = mustRegisterWatcher(watches);
  if (watcher == nullptr) {
    return 1;
  }
  logWatchedDirs(watches);
  Running(l, signals, *watcher, watches, **queue, delivery.get(), hashCache.get())
      .Run(firstStart, startedAtNs, settings.stop);
  pool->reset(); // every worker is done before what its tasks report to goes away
  watcher->Close();
  signals.Stop();
  return 0;
}

} // namespace orvex
