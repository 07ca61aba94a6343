// Durable delivery: the ledger's view of what still has to reach the API. Decides whether
// content is new, records how every job ended, scans the directories at start and after lost
// events (delivery_scan.cpp), and keeps trying files that an outage left undelivered. It owns
// the upload queue, whose one observer it is, the table of paths it is busy with, and the
// ledger behind them (its figures in delivery_figures.cpp).
#pragma once

#include "internal/file_table.hpp"
#include "internal/ledger.hpp"
#include "internal/upload_queue.hpp"
#include "internal/watched_dirs.hpp"
#include "internal/write_behind.hpp"
#include "platform/event_loop.hpp"
#include "platform/work_pool.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvex {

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
         const Config &cfg, UploadSettings upload = {}, FileTableSettings files = {},
         LedgerSettings ledgerSettings = {}, LedgerOpener reopen = nullptr);
  ~Delivery() override;
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;

  UploadQueue &queue() { return *queue_; }

  // A watcher's event for a path in a watched directory: a burst of creates and writes is
  // passed on once quiet (files of the directory's extension only); a removal or a rename
  // away leaves nothing of ours once what is under way for the file has ended.
  void Event(const WatchEvent &event);
  // No event starts anything any more, and no redelivery waits (shutdown).
  void StopWatching() { files_.Stop(); }

  // New unless the ledger holds this digest for the path as delivered, rejected, too large or
  // empty. Logs the content cache's records; a new content is recorded as pending.
  bool Changed(const std::string &path, const Result<std::string> &digest) override;

  // Records how a job ended; an undelivered file is tried again later, unless it is gone.
  void JobEnded(const JobReport &report) override;

  // Counts a failed attempt.
  void AttemptFailed(const std::string &path) override;

  // Compares every file in the directories with the ledger, as `start` says, and passes on
  // what is to be uploaded. Prunes rows of files that are gone. Logs one record with the
  // counts; returns how many files were passed on. Does nothing without a ledger: every file
  // would look new.
  std::size_t Scan(const Start &start = {});

  // Where a scan sends a new or changed file; by default straight to the queue. The daemon
  // routes them through its events, so a file still being written waits for quiet.
  void OnFound(std::function<void(const std::string &path, const WatchedDir &dir)> found) {
    found_ = std::move(found);
  }

  // Writes what the ledger has not taken yet; true when nothing is left unwritten.
  bool Flush() { return writer_.Flush(); }

  const Outcomes &outcomes() const { return outcomes_; }

  // The ledger's rows as this view knows them: the file's, overlaid with the changes kept in
  // memory, so the figures hold while the ledger cannot be written. Without a ledger they are
  // the files this run has seen.
  DeliveryFigures Figures();

  // Whether nothing is pending, under way, waiting or unwritten.
  bool Idle() const;

  // Called (on the loop thread) whenever what Figures or outcomes return may have changed.
  void OnChange(std::function<void()> change) { change_ = std::move(change); }

private:
  Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger, const WatchedDirs &dirs,
           FileTableSettings files, LedgerSettings ledgerSettings, LedgerOpener reopen);
  void changed();
  bool quietOver(const std::string &path);
  bool redeliver(const std::string &path);
  void forget(const std::string &path);
  void submit(const std::string &path, const WatchedDir &watched);
  void opened(const Ledger::Opened &opened);
  bool countLedger(DeliveryFigures &figures);
  void removeQuarantineCopy(const std::string &path, const std::string &copy,
                            const std::string &digest);

  WorkPool &pool_;
  const WatchedDirs &dirs_;
  WriteBehind writer_;
  FileTable files_;
  std::unique_ptr<UploadQueue> queue_;
  std::function<void(const std::string &, const WatchedDir &)> found_;
  std::function<void()> change_;
  Outcomes outcomes_;
  // This run's latest delivery and failure: the ledger holds them only once written.
  std::optional<std::int64_t> lastDelivery_;
  std::optional<std::int64_t> lastFailure_;
  std::int64_t startedAtNs_ = 0; // of the run, for a ledger made anew when it opens late
};

} // namespace orvex
