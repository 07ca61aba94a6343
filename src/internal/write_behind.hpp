// The ledger behind the loop: every change is kept in memory until the ledger has taken it, the
// changes of one loop round are written in one transaction before the loop sleeps, and a ledger
// that cannot be written, is locked or could not be opened costs no delivery.
#pragma once

#include "internal/kept_changes.hpp"
#include "internal/ledger.hpp"
#include "internal/settings.hpp"
#include "platform/event_loop.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvex {

struct LedgerSettings {
  std::chrono::milliseconds writeRetry = LedgerWriteRetry;
  std::chrono::milliseconds reopenWait = LedgerReopenWait;
  // Where changes the ledger cannot take are kept for the next start (the daemon's is on
  // /run); empty: in memory only.
  std::string keptChanges;
};

// Opens the ledger again after it could not be opened (on the loop thread, without waiting).
using LedgerOpener = std::function<Result<Ledger::Opened>()>;

// Lives on the event loop's thread, like the ledger connection it owns.
class WriteBehind {
public:
  // What the ledger takes right now.
  enum class State {
    Missing, // it could not be opened: changes stay in memory, opening is tried again
    Writing, // every write so far was taken
    Failing, // the last write failed (a full disk, a damaged file): said once, tried again
    Locked,  // another process holds its lock: said once, tried again
  };

  // With a null `ledger` and a `reopen`, opening is tried every `reopenWait`; `opened` runs
  // once it opens, after what was kept in memory went in. What an earlier run kept at
  // `settings.keptChanges` is taken in first.
  WriteBehind(EventLoop &loop, std::unique_ptr<Ledger> ledger, LedgerSettings settings,
              LedgerOpener reopen, std::function<void(const Ledger::Opened &)> opened);
  // Writes what is left, once; what the ledger does not take is kept for the next start.
  ~WriteBehind();
  WriteBehind(const WriteBehind &) = delete;
  WriteBehind &operator=(const WriteBehind &) = delete;

  // The row as this run knows it: a change kept in memory, else the ledger's. A failed read
  // counts as unknown (the file is sent rather than lost) and is logged once.
  std::optional<LedgerRow> Find(const std::string &path);
  void Put(LedgerRow row);
  void Remove(const std::string &path);
  void NoteDelivery(const std::string &path, std::int64_t time);
  void NoteFailure(const std::string &path, const std::string &error, std::int64_t time);

  // Writes what the ledger has not taken yet; true when nothing is left unwritten.
  bool Flush();

  bool writable() const { return state_ == State::Writing; }
  Ledger *ledger() { return ledger_.get(); }
  const LedgerChanges &unwritten() const { return unwritten_; }
  // Logs a failed read of the ledger, once for the run.
  void ReadFailed(const Error &error);

  // Called whenever a change was kept or what the ledger takes changed.
  void OnChange(std::function<void()> change) { change_ = std::move(change); }

private:
  void changed();
  void touched(const std::string &path);
  void keep();
  void enter(State next);
  void retryLater(std::chrono::milliseconds wait);
  void retry();

  EventLoop &loop_;
  std::unique_ptr<Ledger> ledger_;
  LedgerSettings settings_;
  LedgerOpener reopen_;
  std::function<void(const Ledger::Opened &)> opened_;
  std::function<void()> change_;
  LedgerChanges unwritten_; // recorded, not yet taken by the ledger
  KeptChanges kept_;
  std::vector<std::string> notKept_; // paths changed since the last append to kept_
  std::unordered_set<std::string> notKeptSet_;
  State state_;
  bool readFailureTold_ = false;
  EventLoop::TimerId retry_ = 0;
  EventLoop::HookId beforeSleep_ = 0;
};

} // namespace orvex
