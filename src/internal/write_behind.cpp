#include "internal/write_behind.hpp"

#include "platform/log.hpp"

namespace orvex {

WriteBehind::WriteBehind(EventLoop &loop, std::unique_ptr<Ledger> ledger, LedgerSettings settings,
                         LedgerOpener reopen, std::function<void(const Ledger::Opened &)> opened)
    : loop_(loop), ledger_(std::move(ledger)), settings_(settings), reopen_(std::move(reopen)),
      opened_(std::move(opened)), state_(ledger_ ? State::Writing : State::Missing) {
  // Every change of one loop round goes into one transaction: one write for a whole burst.
  beforeSleep_ = loop_.AddBeforeSleep([this] {
    if (!unwritten_.empty() && retry_ == 0 && ledger_) {
      Flush();
    }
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
  Flush();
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
  unwritten_.Put(std::move(row));
  changed();
}

void WriteBehind::Remove(const std::string &path) {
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
    enter(State::Writing);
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
