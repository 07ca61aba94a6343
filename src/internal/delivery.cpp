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
#include <unordered_set>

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

Result<std::unique_ptr<Delivery>> Delivery::Create(EventLoop &loop, WorkPool &pool,
                                                   std::unique_ptr<Ledger> ledger,
                                                   const WatchedDirs &dirs, const Config &cfg,
                                                   UploadSettings upload,
                                                   RedeliverySettings redelivery) {
  std::unique_ptr<Delivery> delivery(new Delivery(loop, pool, std::move(ledger), dirs, redelivery));
  TRY_ASSIGN(delivery->queue_,
             UploadQueue::Create(loop, pool, cfg.ApiKey, cfg.QuarantineDir, *delivery, upload));
  return delivery;
}

Delivery::Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger,
                   const WatchedDirs &dirs, RedeliverySettings settings)
    : loop_(loop), pool_(pool), ledger_(std::move(ledger)), dirs_(dirs), settings_(settings) {}

Delivery::~Delivery() {
  for (const auto &[path, timer] : retries_) {
    loop_.Cancel(timer);
  }
  Flush();
}

void Delivery::report(const Status &status) {
  if (!status && !failed_) {
    // Delivery goes on from memory; what is lost is only the record for the next start.
    failed_ = true;
    log::Err("Failed to write the delivery ledger", {{"error", status.error()}});
  }
}

void Delivery::changed() {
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

void Delivery::Flush() {
  flushPosted_ = false;
  report(ledger_->Commit());
}

bool Delivery::Changed(const std::string &path, const Result<std::string> &digest) {
  if (!digest) {
    log::Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", digest.error()}});
    return true;
  }
  auto found = ledger_->Find(path);
  report(found ? Status() : Status(fail(found.error())));
  std::optional<LedgerRow> row = found ? std::move(*found) : std::nullopt;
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
  report(ledger_->Put(pending));
  changed();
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
  auto found = ledger_->Find(job.path);
  report(found ? Status() : Status(fail(found.error())));
  LedgerRow row = found && *found ? std::move(**found) : LedgerRow{};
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
    report(ledger_->NoteDelivery(job.path, now()));
    if (!row.quarantineCopy.empty()) {
      // It was copied when an outage made it fail; now that it arrived the copy is moot.
      removeQuarantineCopy(job.path, row.quarantineCopy, row.quarantineDigest);
      row.quarantineCopy.clear();
      row.quarantineDigest.clear();
    }
    break;
  case JobEnd::Rejected:
  case JobEnd::TooLarge:
    ++outcomes_.rejected;
    row.state = job.end == JobEnd::Rejected ? DeliveryState::Rejected : DeliveryState::TooLarge;
    report(ledger_->NoteFailure(job.path, job.lastError, now()));
    break;
  case JobEnd::GaveUp:
    ++outcomes_.gaveUp;
    row.state = DeliveryState::Pending;
    ++row.redeliveries;
    report(ledger_->NoteFailure(job.path, job.lastError, now()));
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
  report(ledger_->Put(row));
  changed();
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
    auto row = ledger_->Find(path);
    if (dir == nullptr || !row || !*row || (*row)->state != DeliveryState::Pending) {
      return;
    }
    queue_->Redeliver(path, dir->target, (*row)->attempts);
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
  report(ledger_->Remove(path));
  changed();
}

std::size_t Delivery::Scan(bool firstStart, std::int64_t startedAtNs) {
  if (!ledger_->durable()) {
    return 0; // a ledger in memory would take every file there for new
  }
  auto rows = ledger_->All();
  report(rows ? Status() : Status(fail(rows.error())));
  std::unordered_map<std::string, LedgerRow> known;
  if (rows) {
    for (LedgerRow &row : *rows) {
      std::string path = row.path;
      known.emplace(std::move(path), std::move(row));
    }
  }
  std::unordered_set<std::string> seen;
  std::size_t found = 0;
  std::size_t submitted = 0;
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
      seen.insert(path);
      const FileStat stat = FileStatOf(info);
      const auto row = known.find(path);
      if (firstStart) {
        if (stat.mtimeNs >= startedAtNs) {
          continue; // written since the daemon started: its events decide
        }
        LedgerRow present;
        present.path = path;
        present.stat = stat;
        present.state = DeliveryState::Present;
        present.firstSeen = present.updated = now();
        report(ledger_->Put(present));
        continue;
      }
      if (row == known.end() || row->second.stat != stat) {
        if (found_) {
          found_(path, watched);
        } else {
          queue_->Submit(path, watched.target);
        }
      } else if (row->second.state == DeliveryState::Pending) {
        if (row->second.attempts >= UploadAttempts) {
          queue_->Redeliver(path, watched.target, row->second.attempts);
        } else {
          queue_->Submit(path, watched.target);
        }
      } else {
        continue;
      }
      ++submitted;
    }
  }
  for (const auto &[path, row] : known) {
    if (!seen.contains(path) && !queue_->Has(path)) {
      report(ledger_->Remove(path));
    }
  }
  changed();
  log::Info("Scanned watched directories", {{"files", static_cast<std::int64_t>(found)},
                                            {"to_upload", static_cast<std::int64_t>(submitted)}});
  return submitted;
}

std::string DeliveryReport(const std::string &stateDir) {
  const std::string path = paths::Join(stateDir, Ledger::FileName);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return "Delivery: no ledger yet at " + path + " (the daemon has not run)\n";
  }
  auto ledger = Ledger::OpenReadOnly(path);
  auto summary = ledger ? (*ledger)->Summarize() : Result<LedgerSummary>(fail(ledger.error()));
  if (!summary) {
    return "Delivery: cannot read the ledger: " + summary.error().message() + "\n";
  }
  auto when = [](std::int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  std::string out = "Delivery (" + path + "):\n";
  out += "  delivered: " + std::to_string(summary->delivered) + "\n";
  out += "  pending:   " + std::to_string(summary->pending);
  if (summary->pending > 0 && summary->oldestPending) {
    out += ", the oldest since " + when(*summary->oldestPending);
  }
  out += "\n  rejected:  " + std::to_string(summary->rejected) + "\n";
  if (summary->lastDelivery) {
    out += "  last delivery: " + when(summary->lastDelivery->second) + " " +
           summary->lastDelivery->first + "\n";
  }
  if (summary->lastFailure) {
    out += "  last failure:  " + when(summary->lastFailure->time) + " " +
           summary->lastFailure->path + ": " + summary->lastFailure->error + "\n";
  }
  return out;
}

} // namespace orvex
