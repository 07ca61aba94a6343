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

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace orvex {

inline constexpr std::chrono::milliseconds RedeliveryFirstWait{60 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryLongestWait{30 * 60 * 1000};

struct RedeliverySettings {
  std::chrono::milliseconds firstWait = RedeliveryFirstWait;
  std::chrono::milliseconds longestWait = RedeliveryLongestWait;
};

// How the jobs of this run ended.
struct Outcomes {
  std::size_t delivered = 0;
  std::size_t rejected = 0; // rejected, or too large to send
  std::size_t gaveUp = 0;
};

// Lives on the event loop's thread, like the ledger connection it owns.
class Delivery : public JobObserver {
public:
  // `dirs` outlives the delivery. The ledger may be one in memory: then nothing is scanned,
  // since it knows nothing of what came before this run.
  static Result<std::unique_ptr<Delivery>>
  Create(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger, const WatchedDirs &dirs,
         const Config &cfg, UploadSettings upload = {}, RedeliverySettings redelivery = {});
  ~Delivery() override;
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;

  UploadQueue &queue() { return *queue_; }

  // New unless the ledger holds this digest for the path as delivered, rejected, too large or
  // empty. Logs the content cache's records; a new content is recorded as pending.
  bool Changed(const std::string &path, const Result<std::string> &digest) override;

  // Records how a job ended; an undelivered file is tried again later.
  void JobEnded(const JobReport &report) override;

  // The file is gone: its row is pruned and no retry is left for it.
  void Forget(const std::string &path);

  // Compares every file in the directories with the ledger: on a first start records those
  // last modified before `startedAt` as present (a newer one is left to its own events, or to
  // the next start), otherwise passes on what is new, changed or pending. Prunes rows of files
  // that are gone. Logs one record with the counts; returns how many files were passed on.
  std::size_t Scan(bool firstStart, std::int64_t startedAtNs = 0);

  // Where a scan sends a new or changed file; by default straight to the queue. The daemon
  // routes them through its debouncers, so a file still being written waits for quiet.
  void OnFound(std::function<void(const std::string &path, const WatchedDir &dir)> found) {
    found_ = std::move(found);
  }

  // Writes what is recorded but not yet committed.
  void Flush();

  const Outcomes &outcomes() const { return outcomes_; }

private:
  Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger, const WatchedDirs &dirs,
           RedeliverySettings settings);
  void changed();
  void scheduleRedelivery(const std::string &path, int redeliveries);
  void cancelRedelivery(const std::string &path);
  void removeQuarantineCopy(const std::string &path, const std::string &copy,
                            const std::string &digest);
  void report(const Status &status);

  EventLoop &loop_;
  WorkPool &pool_;
  std::unique_ptr<Ledger> ledger_;
  const WatchedDirs &dirs_;
  RedeliverySettings settings_;
  std::unique_ptr<UploadQueue> queue_;
  std::function<void(const std::string &, const WatchedDir &)> found_;
  std::unordered_map<std::string, EventLoop::TimerId> retries_;
  Outcomes outcomes_;
  bool flushPosted_ = false;
  bool failed_ = false; // a ledger write failed once; logged once
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

// What the ledger in `stateDir` says, as lines for `status` (read-only; one line when the
// ledger is missing or cannot be read).
std::string DeliveryReport(const std::string &stateDir);

} // namespace orvex
