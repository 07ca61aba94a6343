#include "internal/write_behind.hpp"

#include "platform/log.hpp"

namespace orvex {

WriteBehind::WriteBehind(EventLoop &loop, std::unique_ptr<Ledger> ledger, LedgerSettings settings,
                         LedgerOpener reopen, std::function<void(const Ledger::Opened &)> opened)
    : loop_(loop), ledger_(std::move(ledger)), settings_(settings), reopen_(std::move(reopen)),
      opened_(std::move(opened)), kept_(settings_.keptChanges),
      state_(ledger_ ? State::Writing : State::Missing) {
  if (!settings_.keptChanges.empty()) {
    // What the last run could not write comes first: it is newer than the ledger.
    auto earlier = kept_.TakeEarlier();
    if (!earlier) {
      log::Err("Failed to read the delivery changes kept from the last run",
               {{"path", settings_.keptChanges}, {"error", earlier.error()}});
    } else if (!earlier->empty()) {
      log::Info("Delivery changes kept from the last run taken in",
                {{"path", settings_.keptChanges},
                 {"changes", static_cast<std::int64_t>(earlier->rows.size())}});
      for (auto &[path, row] : earlier->rows) {
        if (row) {
          unwritten_.Put(std::move(*row));
        } else {
          unwritten_.Remove(path);
        }
        touched(path);
      }
      for (auto &[key, value] : earlier->meta) {
        unwritten_.meta.insert_or_assign(key, value);
      }
    }
  }
  // Every change of one loop round goes into one transaction: one write for a whole burst.
  beforeSleep_ = loop_.AddBeforeSleep([this] {
    if (!unwritten_.empty() && retry_ == 0 && ledger_) {
      Flush();
    }
    keep();
  });
  if (!ledger_ && reopen_) {
    retryLater(settings_.reopenWait);
  }
}

WriteBehind::~WriteBehind() {
  loop_.RemoveBeforeSleep(beforeSleep_);
  if (retry_ != 0) {
    loop_.Cancel(retry_);
  }
  if (Flush() || settings_.keptChanges.empty()) {
    return;
  }
  keep();
  log::Err("Stopping with delivery changes the ledger has not taken",
           {{"unwritten", static_cast<std::int64_t>(unwritten_.rows.size())},
            {"kept_in", settings_.keptChanges},
            {"hint", "the next start writes them into the ledger; a reboot before then loses "
                     "them, and their files are sent again"}});
}

void WriteBehind::touched(const std::string &path) {
  if (notKeptSet_.insert(path).second) {
    notKept_.push_back(path);
  }
}

// While the ledger is behind, what it has not taken is kept where a crash does not lose it;
// once it has everything, nothing is.
void WriteBehind::keep() {
  if (unwritten_.empty()) {
    notKept_.clear();
    notKeptSet_.clear();
    if (const Status cleared = kept_.Clear(); !cleared) {
      log::Warn("Failed to remove the delivery changes kept", {{"error", cleared.error()}});
    }
    return;
  }
  if (state_ == State::Writing || (notKept_.empty() && kept_.holdsAny())) {
    return;
  }
  if (const Status appended = kept_.Append(unwritten_, notKept_); !appended) {
    log::Warn("Failed to keep delivery changes for the next start", {{"error", appended.error()}});
  }
  notKept_.clear();
  notKeptSet_.clear();
}

std::optional<LedgerRow> WriteBehind::Find(const std::string &path) {
  if (const auto kept = unwritten_.rows.find(path); kept != unwritten_.rows.end()) {
    return kept->second;
  }
  if (!ledger_) {
    return std::nullopt;
  }
  auto found = ledger_->Find(path);
  if (!found) {
    ReadFailed(found.error()); // the file counts as unknown: sent rather than lost
    return std::nullopt;
  }
  return std::move(*found);
}

void WriteBehind::ReadFailed(const Error &error) {
  if (!readFailureTold_) {
    readFailureTold_ = true;
    log::Err("Failed to read the delivery ledger", {{"error", error}});
  }
}

void WriteBehind::Put(LedgerRow row) {
  touched(row.path);
  unwritten_.Put(std::move(row));
  changed();
}

void WriteBehind::Remove(const std::string &path) {
  touched(path);
  unwritten_.Remove(path);
  changed();
}

void WriteBehind::NoteDelivery(const std::string &path, std::int64_t time) {
  unwritten_.NoteDelivery(path, time);
}

void WriteBehind::NoteFailure(const std::string &path, const std::string &error,
                              std::int64_t time) {
  unwritten_.NoteFailure(path, error, time);
}

void WriteBehind::changed() {
  if (change_) {
    change_();
  }
  // A scan of many files writes in batches, so what waits in memory stays small.
  if (unwritten_.rows.size() >= LedgerLargestBatch && ledger_ && retry_ == 0) {
    Flush();
  }
}

void WriteBehind::enter(State next) {
  if (next == state_) {
    return;
  }
  if (next == State::Writing && state_ == State::Failing) {
    log::Info("Delivery ledger written again, the changes kept in memory are saved");
  }
  state_ = next;
  if (change_) {
    change_(); // whether the ledger takes changes is one of the figures
  }
}

bool WriteBehind::Flush() {
  if (unwritten_.empty()) {
    return true;
  }
  if (!ledger_) {
    return false; // kept until the ledger opens
  }
  const Status written = ledger_->Write(unwritten_);
  if (written) {
    unwritten_ = {};
    if (retry_ != 0) {
      loop_.Cancel(retry_);
      retry_ = 0;
    }
    if (state_ == State::Failing) {
      // The WAL may have grown while writes failed: it goes back into the file now, so it
      // never takes the space that was just freed.
      static_cast<void>(ledger_->Checkpoint());
    }
    enter(State::Writing);
    keep();
    return true;
  }
  // Delivery goes on from memory; the changes stay until a write takes them.
  if (FailureKind(written.error()) == LedgerFailure::Kind::Locked) {
    if (state_ == State::Writing) {
      log::Warn("Delivery ledger is locked by another process, waiting",
                {{"error", written.error()}});
      enter(State::Locked);
    }
  } else if (state_ != State::Failing) {
    log::Err("Delivery ledger cannot be written, keeping changes in memory",
             {{"error", written.error()}});
    enter(State::Failing);
  }
  retryLater(settings_.writeRetry);
  return false;
}

void WriteBehind::retryLater(std::chrono::milliseconds wait) {
  if (retry_ == 0) {
    retry_ = loop_.After(wait, [this] {
      retry_ = 0;
      retry();
    });
  }
}

void WriteBehind::retry() {
  if (ledger_) {
    Flush();
    return;
  }
  auto opened = reopen_();
  if (!opened) {
    retryLater(settings_.reopenWait);
    return;
  }
  ledger_ = std::move(opened->ledger);
  log::Info("Delivery ledger opened",
            {{"unwritten", static_cast<std::int64_t>(unwritten_.rows.size())}});
  enter(State::Writing);
  // What this run learned goes in first; then the owner catches up with what it missed.
  Flush();
  if (opened_) {
    opened_(*opened);
  }
}

} // namespace orvex
