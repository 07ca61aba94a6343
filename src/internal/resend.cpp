#include "internal/resend.hpp"

#include "internal/delivery.hpp"
#include "internal/validate.hpp"
#include "platform/event_loop.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"
#include "platform/work_pool.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex {
namespace {

void refuse(const std::string &file, std::string_view why) {
  WriteOut("Refusing " + file + ": " + std::string(why) + "\n", 2);
}

// Writes what the delivery kept in memory; a lock another process holds is waited for, up to
// `wait`, and said once.
bool record(Delivery &delivery, Ledger &ledger, std::chrono::milliseconds wait) {
  if (delivery.Flush()) {
    return true;
  }
  if (ledger.lastWriteFailure() != LedgerFailure::Kind::Locked) {
    return false;
  }
  WriteOut("The delivery ledger is locked by another process, waiting.\n");
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // SQLite's busy handler waits within each try; some lock states answer at once.
    ledger.SetLockWait(std::max(left, std::chrono::milliseconds(0)));
    if (delivery.Flush()) {
      return true;
    }
    if (ledger.lastWriteFailure() != LedgerFailure::Kind::Locked || Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

} // namespace

int RunResend(const std::vector<std::string> &files, const ResendSettings &settings) {
  const auto loaded = LoadValidConfig(settings.configPath);
  if (!loaded) {
    WriteOut(ConfigProblemLine(loaded.error()));
    return 1;
  }
  const Config &cfg = *loaded;
  const WatchedDirs dirs = WatchedDirs::FromConfig(cfg);

  // Checked before anything is sent, so a typo costs no upload.
  std::vector<std::pair<std::string, UploadTarget>> accepted;
  bool refused = files.empty();
  if (files.empty()) {
    WriteOut("Nothing to resend: name the files to upload.\n", 2);
  }
  for (const std::string &file : files) {
    const std::string path = paths::Absolute(file);
    const WatchedDir *home = dirs.Of(path);
    struct stat info {};
    if (std::any_of(accepted.begin(), accepted.end(),
                    [&path](const auto &seen) { return seen.first == path; })) {
      continue; // named twice: sent once
    }
    if (home == nullptr) {
      refuse(file, "it is not in json_dir (" + dirs.all()[0].cleanPath + ")" +
                       (dirs.size() > 1 ? " or pdf_dir (" + dirs.all()[1].cleanPath + ")" : ""));
    } else if (!home->Accepts(path)) {
      refuse(file, "only " + home->extension + " files are uploaded from " + home->cleanPath);
    } else if (::lstat(path.c_str(), &info) != 0) {
      std::string reason = std::strerror(errno);
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      refuse(file, reason);
    } else if (S_ISLNK(info.st_mode)) {
      refuse(file, "it is a symbolic link, and links are never followed");
    } else if (!S_ISREG(info.st_mode)) {
      refuse(file, "it is not a regular file");
    } else {
      accepted.emplace_back(path, home->target);
      continue;
    }
    refused = true;
  }
  if (refused) {
    return 1; // all or nothing: the operator fixes the list and runs it again
  }

  auto loop = EventLoop::Create();
  if (!loop) {
    WriteOut("Failed to start: " + loop.error().message() + "\n", 2);
    return 1;
  }
  auto pool = WorkPool::Create(WorkerThreads);
  if (!pool) {
    WriteOut("Failed to start: " + pool.error().message() + "\n", 2);
    return 1;
  }
  EventLoop &l = **loop;
  // Recorded in the daemon's ledger as the daemon would, but never created, repaired or set
  // aside here: that is the daemon's alone.
  Ledger::Options options;
  options.create = false;
  options.repair = false;
  options.lockWait = settings.lockWait;
  options.onLocked = [] {
    WriteOut("The delivery ledger is locked by another process, waiting.\n");
  };
  auto ledger = Ledger::Open(settings.stateDir, options);
  Ledger *recordIn = ledger ? ledger->ledger.get() : nullptr; // owned by the delivery below
  std::unique_ptr<Ledger> opened;
  std::optional<Error> unrecorded;
  const bool recording = ledger.has_value();
  if (ledger) {
    opened = std::move(ledger->ledger);
  } else if (FailureKind(ledger.error()) != LedgerFailure::Kind::Missing) {
    unrecorded = ledger.error(); // sent all the same: the operator asked for it
  }
  auto delivery = Delivery::Create(l, **pool, std::move(opened), dirs, cfg, settings.upload);
  if (!delivery) {
    WriteOut("Failed to start: " + delivery.error().message() + "\n", 2);
    return 1;
  }
  UploadQueue &queue = (*delivery)->queue();
  queue.OnIdle([&l] { l.Quit(); });
  for (const auto &[path, target] : accepted) {
    queue.Resend(path, target); // a file that still fails stays pending for the daemon
  }
  const Status ran = l.Run();
  pool->reset();
  if (!ran) {
    WriteOut("Failed: " + ran.error().message() + "\n", 2);
    return 1;
  }
  if (recording && !record(**delivery, *recordIn, settings.lockWait)) {
    unrecorded = Error("the delivery ledger could not be written");
  }
  if (unrecorded) {
    WriteOut("The outcome was not recorded in the delivery ledger: " + unrecorded->message() + "\n",
             2);
    return 1;
  }
  const std::size_t delivered = (*delivery)->outcomes().delivered;
  return delivered == accepted.size() ? 0 : 1;
}

} // namespace orvex
