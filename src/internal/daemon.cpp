#include "internal/daemon.hpp"

#include "internal/instance_lock.hpp"
#include "internal/ledger_start.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/signals.hpp"
#include "platform/unicode.hpp"
#include "platform/work_pool.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// One watched directory: whether it is there, and which directory the watch was last set on,
// to tell a late report about the one it replaced from news about this one.
struct DirWatch {
  const WatchedDir *dir; // in the table the watches were built from
  bool gone = false;     // deleted or moved away; watched again once it reappears
  dev_t device = 0;
  ino_t inode = 0;
};

// The validated configuration, or the reason (already logged) why there is none. The daemon
// asks of the watched directories only that it can read them.
Result<Config> loadValidatedConfig(const std::string &configPath) {
  auto config = LoadValidConfig(configPath, WatchedDirCheck::Readable);
  if (!config) {
    const auto *problem = config.error().find<ConfigProblem>();
    if (problem != nullptr && problem->kind == ConfigProblem::Kind::Unloadable) {
      log::Err("Failed to load config. Please run 'orvex-connect config'.",
               {{"error", config.error()}});
    } else {
      log::Err("Invalid config. Please run 'orvex-connect validate'.", {{"error", config.error()}});
    }
  }
  return config;
}

// The watcher with every directory registered, or nullptr (already logged).
std::unique_ptr<Watcher> mustRegisterWatcher(const std::vector<DirWatch> &watches) {
  auto watcher = Watcher::Create();
  if (!watcher) {
    log::Err("Failed to create file watcher", {{"error", watcher.error()}});
    return nullptr;
  }
  for (const DirWatch &watch : watches) {
    if (auto added = (*watcher)->Add(watch.dir->cleanPath); !added) {
      log::Err("Failed to watch directory",
               {{"path", watch.dir->cleanPath}, {"error", added.error()}});
      (*watcher)->Close();
      return nullptr;
    }
  }
  return std::move(*watcher);
}

bool isDirectory(const std::string &path) {
  const auto info = fs::Stat(path);
  return info && S_ISDIR(info->st_mode);
}

void logWatchedDirs(const std::vector<DirWatch> &watches) {
  if (watches.size() == 1) {
    log::Info("File watcher started", {{"dir", watches[0].dir->cleanPath}});
  } else {
    log::Info("File watcher started",
              {{"dir", watches[0].dir->cleanPath}, {"dir", watches[1].dir->cleanPath}});
  }
}

// The running daemon: every piece it owns, driven from the loop thread.
class Running {
public:
  Running(EventLoop &loop, SignalSubscription &signals, Watcher &watcher,
          std::vector<DirWatch> &watches, Delivery &delivery, const DaemonSettings &settings,
          std::int64_t startTime)
      : loop_(loop), signals_(signals), watcher_(watcher), watches_(watches), delivery_(delivery),
        notifier_(settings.notifier),
        health_(loop, settings.textfileDir, settings.notifier, settings.healthInterval,
                [this, startTime] { return health(startTime); }) {
    for (DirWatch &watch : watches_) {
      if (const auto info = fs::Stat(watch.dir->cleanPath)) {
        remember(watch, *info);
      }
    }
    delivery_.OnChange([this] { health_.Changed(); });
  }

  // The delivery outlives this, and flushes once more when it goes.
  ~Running() {
    loop_.RemoveBeforeSleep(idleHook_);
    delivery_.OnChange(nullptr);
  }
  Running(const Running &) = delete;
  Running &operator=(const Running &) = delete;

  // Returns when the daemon has shut down, or with the error that stopped the loop.
  Status Run(const Start &start, std::stop_token stop) {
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
    // A scan's finds take the same road as events: a file still being written when it is
    // found waits for its quiet time like any other.
    delivery_.OnFound([this](const std::string &path, const WatchedDir &) {
      onItem(WatchItem{WatchItem::Kind::Event, WatchEvent{path, OpCreate}, std::nullopt});
    });
    delivery_.Scan(start);
    static_cast<void>(notifier_.Send("READY=1"));
    health_.Start();
    if (const auto interval = notifier_.watchdogInterval()) {
      // Only a service manager that watches the daemon wakes it up: from the loop, so a hung
      // loop is what it notices.
      pingEvery(*interval / 2);
    }
    // Said once each time the last pending, running or unwritten thing is done, so that whoever
    // watches the log knows nothing more will happen until the next event.
    idleHook_ = loop_.AddBeforeSleep([this] {
      const bool idle = delivery_.Idle();
      if (idle && !idle_) {
        log::Info("Nothing pending, waiting for changes");
      }
      idle_ = idle;
    });
    return loop_.Run();
  }

private:
  Health health(std::int64_t startTime) {
    Health health;
    health.version = std::string(Version);
    health.startTime = startTime;
    health.delivery = delivery_.Figures();
    health.uploads = delivery_.outcomes();
    for (const DirWatch &watch : watches_) {
      health.watchedDirectoriesMissing += watch.gone ? 1 : 0;
    }
    return health;
  }

  void onItem(WatchItem item) {
    if (item.kind == WatchItem::Kind::Error) {
      log::Err("Watcher error", {{"error", *item.error}});
      if (item.error->find<Overflow>() != nullptr) {
        // Events were dropped: the directories themselves say what is new.
        delivery_.Scan();
      }
      return;
    }
    const WatchEvent &event = item.event;
    for (DirWatch &watch : watches_) {
      if (event.name == watch.dir->cleanPath && (event.op & (OpRemove | OpRename)) != 0 &&
          !watch.gone) {
        goneOrBack(watch);
      } else if (watch.gone && (event.op & OpCreate) != 0 &&
                 (watch.dir->cleanPath == event.name ||
                  watch.dir->cleanPath.starts_with(event.name + "/"))) {
        rewatch(watch);
      }
    }
    delivery_.Event(event);
  }

  static void remember(DirWatch &watch, const struct stat &info) {
    watch.device = info.st_dev;
    watch.inode = info.st_ino;
  }

  // The watched directory was reported removed or moved. When the same directory is at its
  // path again (the report came from the watch it replaced, or it was moved back) it is
  // watched anew and scanned for what came meanwhile, without a word; otherwise it is lost.
  void goneOrBack(DirWatch &watch) {
    const auto info = fs::Stat(watch.dir->cleanPath);
    if (info && S_ISDIR(info->st_mode) && info->st_dev == watch.device &&
        info->st_ino == watch.inode && watcher_.Add(watch.dir->cleanPath)) {
      delivery_.Scan();
      return;
    }
    lost(watch);
  }

  // A watched directory was deleted or moved away: say so once, and wait for it to come back
  // through a watch on the nearest directory above it that exists.
  void lost(DirWatch &watch) {
    watch.gone = true;
    health_.Changed();
    log::Err("Watched directory is gone, waiting for it to reappear",
             {{"dir", watch.dir->cleanPath}});
    rewatch(watch);
  }

  void rewatch(DirWatch &watch) {
    if (stopping_) {
      return;
    }
    if (const auto info = fs::Stat(watch.dir->cleanPath);
        info && S_ISDIR(info->st_mode) && watcher_.Add(watch.dir->cleanPath)) {
      watch.gone = false;
      health_.Changed();
      remember(watch, *info);
      log::Info("Watching directory again", {{"dir", watch.dir->cleanPath}});
      delivery_.Scan();
      return;
    }
    std::string above = paths::DirOf(watch.dir->cleanPath);
    while (above != "/" && above != "." && !isDirectory(above)) {
      above = paths::DirOf(above);
    }
    static_cast<void>(watcher_.Add(above));
    // It may have come back while the watch above was being set up.
    if (isDirectory(watch.dir->cleanPath)) {
      rewatch(watch);
    }
  }

  void pingEvery(std::chrono::microseconds every) {
    static_cast<void>(notifier_.Send("WATCHDOG=1"));
    loop_.After(every, [this, every] { pingEvery(every); });
  }

  void shutdown() {
    if (stopping_) {
      return;
    }
    stopping_ = true;
    static_cast<void>(notifier_.Send("STOPPING=1"));
    health_.Stop();
    log::Info("Shutdown signal received. Gracefully shutting down...");
    signals_.Stop();
    if (signals_.fd() >= 0) {
      loop_.Unwatch(signals_.fd());
    }
    // Once no event starts anything no new job starts, so the jobs can only end.
    delivery_.StopWatching();
    loop_.Unwatch(watcher_.fd());
    delivery_.queue().OnIdle([this] {
      delivery_.Flush();
      log::Info("All uploads finished. Exiting.");
      loop_.Quit();
    });
    delivery_.queue().Cancel();
  }

  EventLoop &loop_;
  SignalSubscription &signals_;
  Watcher &watcher_;
  std::vector<DirWatch> &watches_;
  Delivery &delivery_;
  const Notifier &notifier_;
  HealthReporter health_;
  EventLoop::HookId idleHook_ = 0;
  bool idle_ = false;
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

  // One daemon at a time: two would send every file twice.
  auto instance = LockInstance(settings.instanceLock);
  if (!instance) {
    return 1;
  }
  Ledger::Options options;
  options.onLocked = [&settings] {
    log::Warn("Delivery ledger is locked by another process, waiting",
              {{"dir", settings.stateDir}});
  };
  // A lock held for long (an admin's forgotten sqlite3 session) never stops delivery: after a
  // short wait the daemon delivers from memory and writes what it learned once the lock frees.
  options.lockWait = settings.ledgerLockWait;
  bool stopped = false;
  options.stopWaiting = [&settings, &signals, &stopped] {
    // Waiting is not hanging: the service manager's watchdog hears from the daemon.
    static_cast<void>(settings.notifier.Send("WATCHDOG=1"));
    pollfd signal{signals.fd(), POLLIN, 0};
    stopped = settings.stop.stop_requested() || (signal.fd >= 0 && ::poll(&signal, 1, 0) > 0);
    return stopped;
  };
  auto ledger = Ledger::Open(settings.stateDir, options);
  Start start{Start::Kind::Known, startedAtNs, 0};
  std::unique_ptr<Ledger> opened;
  LedgerOpener reopen;
  LedgerSettings ledgerSettings = settings.ledger;
  if (ledger) {
    start = StartAfterOpening(*ledger, startedAtNs);
    opened = std::move(ledger->ledger);
  } else if (const auto *failure = ledger.error().find<LedgerFailure>();
             failure != nullptr && failure->kind == LedgerFailure::Kind::NewerFormat) {
    // Neither changed nor set aside: the files it knows of are still pending in it.
    log::Err("Delivery ledger was written by a newer version of orvex-connect",
             {{"path", paths::Join(settings.stateDir, Ledger::FileName)},
              {"ledger_format", failure->format},
              {"supported_format", Ledger::Format},
              {"error", ledger.error()},
              {"hint", "install the newer build again, or start afresh as the README shows"}});
    return 1;
  } else if (stopped) {
    log::Info("Shutdown signal received. Gracefully shutting down...");
    log::Info("All uploads finished. Exiting.");
    return 0; // stopped while waiting for the lock
  } else {
    if (FailureKind(ledger.error()) == LedgerFailure::Kind::Locked) {
      log::Warn("Delivery ledger still locked, delivering from memory until the lock is released",
                {{"dir", settings.stateDir}, {"error", ledger.error()}});
      ledgerSettings.reopenWait = settings.ledger.writeRetry; // a lock is tried as a write is
    } else {
      // Uploads matter more than their record: run on, keeping it in memory until the ledger
      // can be opened.
      log::Err("Delivery ledger unavailable, delivery state is kept in memory only",
               {{"dir", settings.stateDir}, {"error", ledger.error()}});
    }
    reopen = [dir = settings.stateDir] {
      Ledger::Options again;
      again.lockWait = std::chrono::milliseconds(0);
      return Ledger::Open(dir, again);
    };
  }
  const WatchedDirs dirs = WatchedDirs::FromConfig(*cfg);
  if (opened) {
    NameGivenUp(dirs, *opened, start);
  }
  const FileTableSettings files{settings.debounce, settings.longestOpen, settings.redelivery};
  auto delivery = Delivery::Create(l, **pool, std::move(opened), dirs, *cfg, settings.upload, files,
                                   ledgerSettings, std::move(reopen));
  if (!delivery) {
    log::Err("Failed to start the daemon", {{"error", delivery.error()}});
    return 1;
  }
  std::vector<DirWatch> watches;
  for (const WatchedDir &dir : dirs) {
    watches.push_back(DirWatch{&dir});
  }
  std::unique_ptr<Watcher> watcher = mustRegisterWatcher(watches);
  if (watcher == nullptr) {
    return 1;
  }
  logWatchedDirs(watches);
  const Status ran =
      Running(l, signals, *watcher, watches, **delivery, settings, startedAtNs / 1000000000)
          .Run(start, settings.stop);
  if (!ran) {
    // Nothing is watched or sent any more: better a restart by the service manager.
    log::Err("Event loop failed, the daemon stops", {{"error", ran.error()}});
  }
  pool->reset(); // every worker is done before what its tasks report to goes away
  watcher->Close();
  signals.Stop();
  return ran ? 0 : 1;
}

} // namespace orvex
