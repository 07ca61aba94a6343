#include "internal/delivery.hpp"

#include "internal/ledger_start.hpp"
#include "internal/uploader.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace orvex {
namespace {

// States in which the same content is not sent again. Pending is left out because its upload is
// still owed, and Present because such a file was only seen, never sent.
bool passedOn(DeliveryState state) {
  return state == DeliveryState::Delivered || state == DeliveryState::Rejected ||
         state == DeliveryState::TooLarge || state == DeliveryState::Empty;
}

// Whole seconds, the unit of firstSeen, updated and the last-delivery times. File times and the
// start time in Scan are nanoseconds, so the two must not be compared.
std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Whether a regular file is at `path` now: a job that ended on a file that is not is over.
bool present(const std::string &path) {
  const auto info = fs::LinkStat(path);
  return info && S_ISREG(info->st_mode);
}

} // namespace

Result<std::unique_ptr<Delivery>>
Delivery::Create(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger,
                 const WatchedDirs &dirs, const Config &cfg, UploadSettings upload,
                 FileTableSettings files, LedgerSettings ledgerSettings, LedgerOpener reopen) {
  std::unique_ptr<Delivery> delivery(
      new Delivery(loop, pool, std::move(ledger), dirs, files, ledgerSettings, std::move(reopen)));
  TRY_ASSIGN(delivery->queue_,
             UploadQueue::Create(loop, pool, cfg.ApiKey, cfg.QuarantineDir, *delivery, upload));
  return delivery;
}

Delivery::Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger,
                   const WatchedDirs &dirs, FileTableSettings files, LedgerSettings ledgerSettings,
                   LedgerOpener reopen)
    : pool_(pool), dirs_(dirs), writer_(loop, std::move(ledger), ledgerSettings, std::move(reopen),
                                        [this](const Ledger::Opened &ledger) { opened(ledger); }),
      files_(loop, files,
             FileTable::Handlers{[this](const std::string &path) { return quietOver(path); },
                                 [this](const std::string &path) { return redeliver(path); },
                                 [this](const std::string &path) { forget(path); }}) {
  writer_.OnChange([this] { changed(); });
}

Delivery::~Delivery() {
  files_.Stop();
}

void Delivery::changed() {
  if (change_) {
    change_();
  }
}

void Delivery::Event(const WatchEvent &event) {
  // Only files of the watched directories start anything; a removal anywhere ends what is
  // kept of the path.
  if ((event.op & (OpRemove | OpRename)) != 0 || dirs_.Of(event.name) != nullptr) {
    files_.Event(event);
  }
}

bool Delivery::quietOver(const std::string &path) {
  const WatchedDir *dir = dirs_.Of(path);
  if (dir == nullptr) {
    return false;
  }
  if (!dir->Accepts(path)) {
    log::Debug("Watcher: ignoring file with unexpected extension",
               {{"file", path}, {"expected_ext", dir->extension}});
    return false;
  }
  queue_->Submit(path, dir->target);
  return queue_->Has(path);
}

bool Delivery::redeliver(const std::string &path) {
  const WatchedDir *dir = dirs_.Of(path);
  const std::optional<LedgerRow> row = writer_.Find(path);
  if (dir == nullptr || !row || row->state != DeliveryState::Pending) {
    return false;
  }
  if (!present(path)) {
    forget(path); // gone without a word from the watcher: nothing left to deliver
    return false;
  }
  queue_->Redeliver(path, dir->target, row->attempts);
  return queue_->Has(path);
}

void Delivery::forget(const std::string &path) {
  writer_.Remove(path);
}

void Delivery::submit(const std::string &path, const WatchedDir &watched) {
  if (found_) {
    found_(path, watched);
    return;
  }
  queue_->Submit(path, watched.target);
  files_.JobStarted(path);
}

void Delivery::opened(const Ledger::Opened &opened) {
  // What this run learned went in first; now the directories say what it missed, as at a
  // start (a ledger made anew where one was lost is a catch-up, not a first start).
  const Start start = StartAfterOpening(opened, startedAtNs_);
  if (Ledger *ledger = writer_.ledger()) {
    NameGivenUp(dirs_, *ledger, start);
  }
  Scan(start);
}

bool Delivery::Changed(const std::string &path, const Result<std::string> &digest) {
  if (!digest) {
    log::Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", digest.error()}});
    return true;
  }
  const std::optional<LedgerRow> row = writer_.Find(path);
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
  writer_.Put(std::move(pending));
  return true;
}

void Delivery::JobEnded(const JobReport &job) {
  if (job.end == JobEnd::Cancelled) {
    return; // stays as it was: pending, and sent at the next start
  }
  const FileTable::Ended next = job.rerun ? FileTable::Ended::Rerun : FileTable::Ended::Done;
  // A file removed or renamed away is over once its job is: no row is left or made for it.
  if (job.end == JobEnd::NotRegular || (!job.rerun && files_.Gone(job.path))) {
    switch (job.end) {
    case JobEnd::Uploaded:
      ++outcomes_.delivered;
      lastDelivery_ = now();
      writer_.NoteDelivery(job.path, *lastDelivery_);
      files_.ApiAnswered();
      break;
    case JobEnd::Rejected:
    case JobEnd::TooLarge:
    case JobEnd::GaveUp:
      ++(job.end == JobEnd::Rejected   ? outcomes_.rejected
         : job.end == JobEnd::TooLarge ? outcomes_.tooLarge
                                       : outcomes_.gaveUp);
      lastFailure_ = now();
      writer_.NoteFailure(job.path, job.lastError, *lastFailure_);
      break;
    default:
      break;
    }
    files_.JobEnded(job.path, next);
    forget(job.path);
    return;
  }
  LedgerRow row = writer_.Find(job.path).value_or(LedgerRow{});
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
    writer_.NoteDelivery(job.path, *lastDelivery_);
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
    writer_.NoteFailure(job.path, job.lastError, *lastFailure_);
    break;
  case JobEnd::GaveUp:
    ++outcomes_.gaveUp;
    row.state = DeliveryState::Pending;
    ++row.redeliveries;
    lastFailure_ = now();
    writer_.NoteFailure(job.path, job.lastError, *lastFailure_);
    break;
  case JobEnd::NotRegular:
  case JobEnd::Cancelled:
    break;
  }
  if (!job.quarantineCopy.empty()) {
    row.quarantineCopy = job.quarantineCopy;
    row.quarantineDigest = job.quarantineDigest;
  }
  const int redeliveries = row.redeliveries;
  writer_.Put(std::move(row));
  files_.JobEnded(job.path,
                  job.end == JobEnd::GaveUp && !job.rerun ? FileTable::Ended::GaveUp : next,
                  redeliveries, job.retryAfter);
  if (job.end == JobEnd::Uploaded) {
    files_.ApiAnswered(); // the API is back: what waits for it goes soon
  }
}

void Delivery::AttemptFailed(const std::string &) {
  ++outcomes_.failedAttempts;
  changed();
}

bool Delivery::Idle() const {
  return files_.size() == 0 && !queue_->Busy() && writer_.unwritten().empty();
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
    if (fs::Unlink(copy)) {
      log::Info("Removed quarantine copy of delivered file", {{"file", path}, {"dest", copy}});
    }
  });
}

} // namespace orvex
