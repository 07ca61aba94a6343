// Durable delivery: the ledger's view of what still has to reach the API. Decides whether
// content is new, records how every job ended, scans the directories at start and after lost
// events, and keeps trying files that an outage left undelivered.
#pragma once

#include "internal/ledger.hpp"
#include "internal/upload_queue.hpp"
#include "platform/event_loop.hpp"
#include "platform/work_pool.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvex {

inline constexpr std::chrono::milliseconds RedeliveryFirstWait{60 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryLongestWait{30 * 60 * 1000};

// A watched directory as the scan sees it.
struct WatchedDir {
  std::string cleanPath;
  std::string extension; // ".json" or ".pdf", compared in lower case
  UploadTarget target;
};

struct RedeliverySettings {
  std::chrono::milliseconds firstWait = RedeliveryFirstWait;
  std::chrono::milliseconds longestWait = RedeliveryLongestWait;
};

// Lives on the event loop's thread, like the ledger connection it owns.
class Delivery : public ContentCheck {
public:
  Delivery(EventLoop &loop, WorkPool &pool, std::unique_ptr<Ledger> ledger,
           std::vector<WatchedDir> dirs, RedeliverySettings settings = {});
  ~Delivery() override;

  // Must be set before anything is scanned or submitted.
  void Attach(UploadQueue &queue);

  // New unless the ledger holds this digest for the path as delivered, rejected, too large or
  // empty. Logs the content cache's records; a new content is recorded as pending.
  bool Changed(const std::string &path, const Result<std::string> &digest) override;

  // Records how a job ended; an undelivered file is tried again later.
  void JobEnded(const JobReport &report);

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

private:
  void changed();
  void scheduleRedelivery(const std::string &path, int redeliveries);
  void removeQuarantineCopy(const std::string &path, const std::string &copy,
                            const std::string &digest);
  const WatchedDir *dirOf(const std::string &path) const;
  void report(const Status &status);

  EventLoop &loop_;
  WorkPool &pool_;
  std::unique_ptr<Ledger> ledger_;
  std::vector<WatchedDir> dirs_;
  RedeliverySettings settings_;
  UploadQueue *queue_ = nullptr;
  std::function<void(const std::string &, const WatchedDir &)> found_;
  std::unordered_map<std::string, EventLoop::TimerId> retries_;
  bool flushPosted_ = false;
  bool failed_ = false; // a ledger write failed once; logged once
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What the ledger in `stateDir` says, as lines for `status` (read-only; one line when the
// ledger is missing or cannot be read).
std::string DeliveryReport(const std::string &stateDir);

} // namespace orvex
