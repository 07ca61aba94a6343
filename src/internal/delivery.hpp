// Durable delivery: the ledger's view of what still has to reach the API. Decides whether
// content is new, records how every job ended, scans the directories at start and after lost
// events, and keeps trying files that an outage left undelivered. It owns the upload queue,
// whose one observer it is.
#pragma once

#include "internal/ledger.hpp"
#include "internal/upload_queue.hpp"
#include "internal/watched_dirs.hpp"
#include "platform/event_loop.hpp"
#include "platform/work_pool.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvex {

inline constexpr std::chrono::milliseconds RedeliveryFirstWait{60 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryLongestWait{30 * 60 * 1000};

struct RedeliverySettings {
  std::chrono::milliseconds firstWait = RedeliveryFirstWait;
  std::chrono::milliseconds longestWait = RedeliveryLongestWait;
};

// How often a ledger that cannot be written is tried again, and one that could not be opened.
inline constexpr std::chrono::milliseconds LedgerWriteRetry{10 * 1000};
inline constexpr std::chrono::milliseconds LedgerReopenWait{60 * 1000};

struct LedgerSettings {
  std::chrono::milliseconds writeRetry = LedgerWriteRetry;
  std::chrono::milliseconds reopenWait = LedgerReopenWait;
};

// Opens the ledger again after it could not be opened (on the loop thread, without waiting).
using LedgerOpener = std::function<Result<Ledger::Opened>()>;

// What a start knows of the files already in the directories.
struct Start {
  enum class Kind {
    Known,   // the ledger knows them: new, changed and pending files are uploaded
    First,   // there was no ledger: the files there are recorded as present, not uploaded
    CatchUp, // a damaged ledger was set aside: files modified since `sinceNs` are uploaded
  };
  Kind kind = Kind::Known;
  std::int64_t startedAtNs = 0; // First: files modified from then on are left to their events
  std::int64_t sinceNs = 0;
};

// How the jobs of this run ended, and how many attempts failed on the way.
struct Outcomes {
  std::size_t delivered = 0;
  std::size_t rejected = 0; // by the server
  std::size_t tooLarge = 0;
  std::size_t gaveUp = 0;
  std::size_t failedAttempts = 0; // each one that was logged "Upload attempt failed"
};

// What the ledger's view holds at one moment, changes not yet written included.
struct DeliveryFigures {
  std::array<std::int64_t, DeliveryStateCount> files{}; // rows per state, by DeliveryState
  std::optional<std::int64_t> oldestPending;            // first seen, Unix seconds
  std::optional<std::int64_t> lastDelivery;
  std::optional<std::int64_t> lastFailure;
  // False while there is no ledger, or it cannot be written or read.
  bool ledgerWritable = false;
};

// Lives on the event loop's thread, like the ledger connection it owns.
class Delivery : public JobObserver {
public:
  // `dirs` outlives the delivery. Every change is kept in memory until the ledger has taken
  // it: with no ledger (null: it could not be opened) or one that cannot be written, delivery
  // goes on, and what it learns is written once the ledger works again (`reopen`, when given,
  // is tried until it opens; then the directories are scanned again).
  static Result<std::unique_ptr<Delivery>>
  Create(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger, const WatchedDirs &dirs,
         const Config &cfg, UploadSettings upload = {}, RedeliverySettings redelivery = {},
         LedgerSettings ledgerSettings = {}, LedgerOpener reopen = nullptr);
  ~Delivery() override;
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;

  UploadQueue &queue() { return *queue_; }

  // New unless the ledger holds this digest for the path as delivered, rejected, too large or
  // empty. Logs the content cache's records; a new content is recorded as pending.
  bool Changed(const std::string &path, const Result<std::string> &digest) override;

  // Records how a job ended; an undelivered file is tried again later.
  void JobEnded(const JobReport &report) override;

  // Counts a failed attempt.
  void AttemptFailed(const std::string &path) override;

  // The file is gone: its row is pruned and no retry is left for it.
  void Forget(const std::string &path);

  // Compares every file in the directories with the ledger, as `start` says, and passes on
  // what is to be uploaded. Prunes rows of files that are gone. Logs one record with the
  // counts; returns how many files were passed on. Does nothing without a ledger: every file
  // would look new.
  std::size_t Scan(const Start &start = {});

  // Where a scan sends a new or changed file; by default straight to the queue. The daemon
  // routes them through its debouncers, so a file still being written waits for quiet.
  void OnFound(std::function<void(const std::string &path, const WatchedDir &dir)> found) {
    found_ = std::move(found);
  }

  // Writes what the ledger has not taken yet; true when nothing is left unwritten.
  bool Flush();

  const Outcomes &outcomes() const { return outcomes_; }

  // The ledger's rows as this view knows them: the file's, overlaid with the changes kept in
  // memory, so the figures hold while the ledger cannot be written. Without a ledger they are
  // the files this run has seen. Reads the whole table: call it seldom.
  DeliveryFigures Figures();

  // Called (on the loop thread) whenever what Figures or outcomes return may have changed.
  void OnChange(std::function<void()> change) { change_ = std::move(change); }

private:
  Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger, const WatchedDirs &dirs,
           RedeliverySettings settings, LedgerSettings ledgerSettings, LedgerOpener reopen);
  std::optional<LedgerRow> find(const std::string &path);
  void put(LedgerRow row);
  void remove(const std::string &path);
  void changed();
  bool writable() const;
  bool writeUnwritten();
  void retryLater(std::chrono::milliseconds wait);
  void retry();
  void scheduleRedelivery(const std::string &path, int redeliveries);
  bool countLedger(DeliveryFigures &figures);
  void cancelRedelivery(const std::string &path);
  void removeQuarantineCopy(const std::string &path, const std::string &copy,
                            const std::string &digest);

  EventLoop &loop_;
  WorkPool &pool_;
  std::unique_ptr<Ledger> ledger_;
  const WatchedDirs &dirs_;
  RedeliverySettings settings_;
  LedgerSettings ledgerSettings_;
  LedgerOpener reopen_;
  LedgerChanges unwritten_; // recorded, not yet taken by the ledger
  EventLoop::TimerId retry_ = 0;
  std::unique_ptr<UploadQueue> queue_;
  std::function<void(const std::string &, const WatchedDir &)> found_;
  std::function<void()> change_;
  std::unordered_map<std::string, EventLoop::TimerId> retries_;
  Outcomes outcomes_;
  // This run's latest delivery and failure: the ledger holds them only once written.
  std::optional<std::int64_t> lastDelivery_;
  std::optional<std::int64_t> lastFailure_;
  std::int64_t startedAtNs_ = 0; // of the run, for a ledger made anew when it opens late
  bool flushPosted_ = false;
  bool writeStopped_ = false; // said once until writing works again
  bool lockTold_ = false;
  bool readFailed_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace orvex
