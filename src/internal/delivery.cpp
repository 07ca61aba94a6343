#include "internal/delivery.hpp"

#include "internal/uploader.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

bool passedOn(DeliveryState state) {
  return state == DeliveryState::Delivered || state == DeliveryState::Rejected ||
         state == DeliveryState::TooLarge || state == DeliveryState::Empty;
}

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR *dir) const { ::closedir(dir); }
};

} // namespace

Result<std::unique_ptr<Delivery>>
Delivery::Create(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger,
                 const WatchedDirs &dirs, const Config &cfg, UploadSettings upload,
                 RedeliverySettings redelivery, LedgerSettings ledgerSettings,
                 LedgerOpener reopen) {
  std::unique_ptr<Delivery> delivery(new Delivery(loop, pool, std::move(ledger), dirs, redelivery,
                                                  ledgerSettings, std::move(reopen)));
  TRY_ASSIGN(delivery->queue_,
             UploadQueue::Create(loop, pool, cfg.ApiKey, cfg.QuarantineDir, *delivery, upload));
  if (!delivery->ledger_ && delivery->reopen_) {
    delivery->retryLater(ledgerSettings.reopenWait);
  }
  return delivery;
}

Delivery::Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger,
                   const WatchedDirs &dirs, RedeliverySettings settings,
                   LedgerSettings ledgerSettings, LedgerOpener reopen)
    : loop_(loop), pool_(pool), ledger_(std::move(ledger)), dirs_(dirs), settings_(settings),
      ledgerSettings_(ledgerSettings), reopen_(std::move(reopen)) {}

Delivery::~Delivery() {
  for (const auto &[path, timer] : retries_) {
    loop_.Cancel(timer);
  }
  if (retry_ != 0) {
    loop_.Cancel(retry_);
  }
  Flush();
}

std::optional<LedgerRow> Delivery::find(const std::string &path) {
  if (const auto kept = unwritten_.rows.find(path); kept != unwritten_.rows.end()) {
    return kept->second;
  }
  if (!ledger_) {
    return std::nullopt;
  }
  auto found = ledger_->Find(path);
  if (!found) {
    if (!readFailed_) {
      readFailed_ = true; // the file counts as unknown: sent rather than lost
      log::Err("Failed to read the delivery ledger", {{"error", found.error()}});
    }
    return std::nullopt;
  }
  return std::move(*found);
}

void Delivery::put(LedgerRow row) {
  unwritten_.Put(std::move(row));
  changed();
}

void Delivery::remove(const std::string &path) {
  unwritten_.Remove(path);
  changed();
}

void Delivery::changed() {
  if (change_) {
    change_();
  }
  // A scan of many files writes in batches, so what waits in memory stays small.
  constexpr std::size_t LargestBatch = 1024;
  if (unwritten_.rows.size() >= LargestBatch && ledger_ && retry_ == 0) {
    Flush();
    return;
  }
  if (flushPosted_) {
    return;
  }
  // Every change of one loop round goes into one transaction: one write for a whole burst.
  flushPosted_ = true;
  loop_.Post([this, alive = std::weak_ptr<char>(alive_)] {
    if (!alive.expired()) {
      Flush();
    }
  });
}

bool Delivery::writable() const {
  return ledger_ && !writeStopped_ && !lockTold_;
}

bool Delivery::Flush() {
  const bool wasWritable = writable();
  const bool flushed = writeUnwritten();
  // Whether the ledger takes changes is one of the figures.
  if (writable() != wasWritable && change_) {
    change_();
  }
  return flushed;
}

bool Delivery::writeUnwritten() {
  flushPosted_ = false;
  if (unwritten_.empty()) {
    return true;
  }
  if (!ledger_) {
    return false; // kept until the ledger opens
  }
  const Status written = ledger_->Write(unwritten_);
  if (written) {
    unwritten_ = {};
    if (writeStopped_) {
      log::Info("Delivery ledger written again, the changes kept in memory are saved");
    }
    writeStopped_ = false;
    lockTold_ = false;
    if (retry_ != 0) {
      loop_.Cancel(retry_);
      retry_ = 0;
    }
    return true;
  }
  // Delivery goes on from memory; the changes stay until a write takes them.
  if (FailureKind(written.error()) == LedgerFailure::Kind::Locked) {
    if (!lockTold_ && !writeStopped_) {
      log::Warn("Delivery ledger is locked by another process, waiting",
                {{"error", written.error()}});
    }
    lockTold_ = true;
  } else if (!writeStopped_) {
    log::Err("Delivery ledger cannot be written, keeping changes in memory",
             {{"error", written.error()}});
    writeStopped_ = true;
  }
  retryLater(ledgerSettings_.writeRetry);
  return false;
}

void Delivery::retryLater(std::chrono::milliseconds wait) {
  if (retry_ == 0) {
    retry_ = loop_.After(wait, [this] {
      retry_ = 0;
      retry();
    });
  }
}

void Delivery::retry() {
  if (ledger_) {
    Flush();
    return;
  }
  auto opened = reopen_();
  if (!opened) {
    retryLater(ledgerSettings_.reopenWait);
    return;
  }
  ledger_ = std::move(opened->ledger);
  log::Info("Delivery ledger opened",
            {{"unwritten", static_cast<std::int64_t>(unwritten_.rows.size())}});
  // What this run learned goes in first; then the directories say what it missed.
  Start start{Start::Kind::Known, startedAtNs_, 0};
  if (opened->created) {
    start.kind = Start::Kind::First;
  } else if (opened->movedAside) {
    start.kind = Start::Kind::CatchUp;
    start.sinceNs = opened->catchUpSinceNs;
  }
  Flush();
  Scan(start);
}

bool Delivery::Changed(const std::string &path, const Result<std::string> &digest) {
  if (!digest) {
    log::Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", digest.error()}});
    return true;
  }
  const std::optional<LedgerRow> row = find(path);
  if (row && row->digest == *digest && passedOn(row->state)) {
    log::Debug("HashCache: content unchanged, skipping", {{"file", path}, {"hash", *digest}});
    return false;
  }
  LedgerRow pending = row.value_or(LedgerRow{});
  if (!row) {
    pending.path = path;
    pending.firstSeen = now();
  } else if (pending.state != DeliveryState::Pending) {
    pending.firstSeen = now(); // pending since now, for the oldest-pending figure
    pending.redeliveries = 0;
  }
  pending.digest = *digest;
  pending.state = DeliveryState::Pending;
  pending.attempts = 0;
  pending.updated = now();
  put(std::move(pending));
  return true;
}

void Delivery::JobEnded(const JobReport &job) {
  if (job.end == JobEnd::Cancelled) {
    return; // stays as it was: pending, and sent at the next start
  }
  if (job.end == JobEnd::NotRegular) {
    Forget(job.path);
    return;
  }
  LedgerRow row = find(job.path).value_or(LedgerRow{});
  if (row.path.empty()) {
    row.path = job.path;
    row.firstSeen = now();
  }
  if (job.stat.inode != 0) {
    row.stat = job.stat;
  }
  if (!job.digest.empty()) {
    row.digest = job.digest;
  }
  row.updated = now();
  if (job.end != JobEnd::Unchanged) {
    row.attempts = job.attempts;
    row.lastError = job.lastError;
  }
  cancelRedelivery(job.path);
  switch (job.end) {
  case JobEnd::Unchanged:
    break; // only the file's identity is refreshed, so the next start need not read it
  case JobEnd::Empty:
    row.state = DeliveryState::Empty;
    break;
  case JobEnd::Uploaded:
    ++outcomes_.delivered;
    row.state = DeliveryState::Delivered;
    row.lastError.clear();
    row.redeliveries = 0;
    lastDelivery_ = now();
    unwritten_.NoteDelivery(job.path, *lastDelivery_);
    if (!row.quarantineCopy.empty()) {
      // It was copied when an outage made it fail; now that it arrived the copy is moot.
      removeQuarantineCopy(job.path, row.quarantineCopy, row.quarantineDigest);
      row.quarantineCopy.clear();
      row.quarantineDigest.clear();
    }
    break;
  case JobEnd::Rejected:
  case JobEnd::TooLarge:
    ++(job.end == JobEnd::Rejected ? outcomes_.rejected : outcomes_.tooLarge);
    row.state = job.end == JobEnd::Rejected ? DeliveryState::Rejected : DeliveryState::TooLarge;
    lastFailure_ = now();
    unwritten_.NoteFailure(job.path, job.lastError, *lastFailure_);
    break;
  case JobEnd::GaveUp:
    ++outcomes_.gaveUp;
    row.state = DeliveryState::Pending;
    ++row.redeliveries;
    lastFailure_ = now();
    unwritten_.NoteFailure(job.path, job.lastError, *lastFailure_);
    scheduleRedelivery(job.path, row.redeliveries);
    break;
  case JobEnd::NotRegular:
  case JobEnd::Cancelled:
    break;
  }
  if (!job.quarantineCopy.empty()) {
    row.quarantineCopy = job.quarantineCopy;
    row.quarantineDigest = job.quarantineDigest;
  }
  put(std::move(row));
}

void Delivery::AttemptFailed(const std::string &) {
  ++outcomes_.failedAttempts;
  if (change_) {
    change_();
  }
}

DeliveryFigures Delivery::Figures() {
  DeliveryFigures figures;
  // Unread, the ledger adds nothing: the figures of this run alone, marked not writable.
  const bool read = !ledger_ || countLedger(figures);
  for (const auto &[path, row] : unwritten_.rows) {
    if (!row) {
      continue;
    }
    ++figures.files[static_cast<std::size_t>(row->state)];
    if (row->state == DeliveryState::Pending) {
      figures.oldestPending =
          std::min(figures.oldestPending.value_or(row->firstSeen), row->firstSeen);
    }
  }
  auto latest = [](std::optional<std::int64_t> &figure, std::optional<std::int64_t> ours) {
    if (ours && (!figure || *figure < *ours)) {
      figure = ours;
    }
  };
  latest(figures.lastDelivery, lastDelivery_);
  latest(figures.lastFailure, lastFailure_);
  figures.ledgerWritable = writable() && read;
  return figures;
}

// The ledger's counts by state, less its rows that a change kept in memory overtook: a grouped
// count and one lookup per kept change, never a walk over every row on the loop.
bool Delivery::countLedger(DeliveryFigures &out) {
  const auto summary = ledger_->Summarize();
  if (!summary) {
    return false;
  }
  DeliveryFigures figures;
  figures.files = summary->files;
  figures.oldestPending = summary->oldestPending;
  if (summary->lastDelivery) {
    figures.lastDelivery = summary->lastDelivery->second;
  }
  if (summary->lastFailure) {
    figures.lastFailure = summary->lastFailure->time;
  }
  for (const auto &[path, row] : unwritten_.rows) {
    const auto stored = ledger_->Find(path);
    if (!stored) {
      return false;
    }
    if (*stored) {
      --figures.files[static_cast<std::size_t>((*stored)->state)];
    }
  }
  if (!unwritten_.rows.empty()) {
    const auto oldest = ledger_->OldestPending(
        [this](const std::string &path) { return unwritten_.rows.contains(path); });
    if (!oldest) {
      return false;
    }
    figures.oldestPending = *oldest;
  }
  out = figures;
  return true;
}

void Delivery::scheduleRedelivery(const std::string &path, int redeliveries) {
  auto wait = settings_.firstWait;
  for (int i = 1; i < redeliveries && wait < settings_.longestWait; ++i) {
    wait *= 2;
  }
  wait = std::min(wait, settings_.longestWait);
  retries_[path] = loop_.After(wait, [this, path] {
    retries_.erase(path);
    const WatchedDir *dir = dirs_.Of(path);
    const std::optional<LedgerRow> row = find(path);
    if (dir == nullptr || !row || row->state != DeliveryState::Pending) {
      return;
    }
    queue_->Redeliver(path, dir->target, row->attempts);
  });
}

void Delivery::cancelRedelivery(const std::string &path) {
  if (const auto retry = retries_.find(path); retry != retries_.end()) {
    loop_.Cancel(retry->second);
    retries_.erase(retry);
  }
}

void Delivery::removeQuarantineCopy(const std::string &path, const std::string &copy,
                                    const std::string &digest) {
  pool_.Submit([path, copy, digest] {
    auto file = fs::Open(copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
      return; // already gone or replaced: nothing of ours to remove
    }
    const auto now = Sha256OfFile(file->get(), copy);
    // Only the very copy this program made: an operator may have edited or replaced it.
    if (!now || *now != digest) {
      return;
    }
    if (::unlink(copy.c_str()) == 0) {
      log::Info("Removed quarantine copy of delivered file", {{"file", path}, {"dest", copy}});
    }
  });
}

void Delivery::Forget(const std::string &path) {
  cancelRedelivery(path);
  remove(path);
}

std::size_t Delivery::Scan(const Start &start) {
  if (start.startedAtNs != 0) {
    startedAtNs_ = start.startedAtNs;
  }
  if (!ledger_) {
    return 0; // nothing is known of what came before this run: every file would look new
  }
  std::size_t found = 0;
  std::size_t submitted = 0;
  auto submit = [&](const std::string &path, const WatchedDir &watched) {
    if (found_) {
      found_(path, watched);
    } else {
      queue_->Submit(path, watched.target);
    }
    ++submitted;
  };
  for (const WatchedDir &watched : dirs_) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(watched.cleanPath.c_str()));
    if (!dir) {
      continue; // a missing directory is reported by whoever watches it
    }
    while (const dirent *entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || !watched.Accepts(name)) {
        continue;
      }
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      std::string path = watched.PathOf(name);
      ++found;
      const FileStat stat = FileStatOf(info);
      // One row at a time: a restart with many files never holds the table in memory.
      const std::optional<LedgerRow> row = find(path);
      if (!row && start.kind != Start::Kind::Known) {
        const std::int64_t before =
            start.kind == Start::Kind::First ? start.startedAtNs : start.sinceNs;
        if (stat.mtimeNs < before) {
          LedgerRow present;
          present.path = path;
          present.stat = stat;
          present.state = DeliveryState::Present;
          present.firstSeen = present.updated = now();
          put(std::move(present));
        } else if (start.kind == Start::Kind::CatchUp) {
          submit(path, watched); // may be missing from the ledger that was set aside
        }
        // A first start leaves a file written since the daemon started to its own events.
        continue;
      }
      if (!row || row->stat != stat) {
        submit(path, watched);
      } else if (row->state == DeliveryState::Pending) {
        if (row->attempts >= UploadAttempts) {
          queue_->Redeliver(path, watched.target, row->attempts);
        } else {
          queue_->Submit(path, watched.target);
        }
        ++submitted;
      }
    }
  }
  // Rows of files that are gone, or no longer in a watched directory.
  std::vector<std::string> gone;
  auto check = [&](const std::string &path) {
    const WatchedDir *dir = dirs_.Of(path);
    struct stat info {};
    const bool there = dir != nullptr && dir->Accepts(path) && ::lstat(path.c_str(), &info) == 0 &&
                       S_ISREG(info.st_mode);
    if (!there && !queue_->Has(path)) {
      gone.push_back(path);
    }
  };
  const Status read = ledger_->ForEach([&](LedgerRow row) {
    if (!unwritten_.rows.contains(row.path)) {
      check(row.path);
    }
  });
  if (!read && !readFailed_) {
    readFailed_ = true;
    log::Err("Failed to read the delivery ledger", {{"error", read.error()}});
  }
  for (const auto &[path, row] : unwritten_.rows) {
    if (row) {
      check(path);
    }
  }
  for (const std::string &path : gone) {
    remove(path);
  }
  changed();
  log::Info("Scanned watched directories", {{"files", static_cast<std::int64_t>(found)},
                                            {"to_upload", static_cast<std::int64_t>(submitted)}});
  return submitted;
}

} // namespace orvex
