// Every watched path the daemon is busy with, one record each, owned by the loop thread: its
// quiet deadline while events come, whether the upload queue has its job, and its wait before
// it is tried again after an outage. A removal or a rename away is handled here, in one place,
// so nothing of ours outlives the file.
#pragma once

#include "internal/settings.hpp"
#include "platform/event_loop.hpp"
#include "platform/watcher.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace orvex {

struct RedeliverySettings {
  std::chrono::milliseconds firstWait = RedeliveryFirstWait;
  std::chrono::milliseconds longestWait = RedeliveryLongestWait;
  std::chrono::milliseconds probeWait = RedeliveryProbeWait;
  std::chrono::milliseconds longestProbeWait = RedeliveryLongestProbeWait;
  std::chrono::milliseconds catchUpSpread = RedeliveryCatchUpSpread;
};

struct FileTableSettings {
  std::chrono::nanoseconds quiet = DebounceDuration;
  // A path written and not yet closed by its writer waits for the close (then `quiet`), or
  // until it has been open this long, so a slow writer's file is never passed on half written.
  // Zero passes every burst on after `quiet`.
  std::chrono::nanoseconds longestOpen = LongestOpenWrite;
  RedeliverySettings redelivery;
};

class FileTable {
public:
  // Where a path is. Its transitions (in `enter`):
  //   (none)      -> Quiet                an event creates or writes it
  //   Quiet       -> Uploading | (none)   quiet long enough: passed on, or not taken
  //   Uploading   -> Rerun | Redelivery   an event comes | the job gave up in an outage
  //               | (none)                the job ended otherwise
  //   Rerun       -> Uploading | Quiet    quiet again: passed on | the job ended first
  //   Redelivery  -> Uploading | Quiet    the wait is over | an event comes
  enum class Stage { Quiet, Uploading, Rerun, Redelivery };

  struct Handlers {
    // A burst is over: pass the path on; true when a job has it now.
    std::function<bool(const std::string &path)> quiet;
    // Its wait after an outage is over: try it again; true when a job has it now.
    std::function<bool(const std::string &path)> redeliver;
    // The file is gone and no job has it: drop what is recorded of it.
    std::function<void(const std::string &path)> forget;
  };

  // Handler calls are synchronous on the loop thread.
  FileTable(EventLoop &loop, FileTableSettings settings, Handlers handlers);
  ~FileTable();
  FileTable(const FileTable &) = delete;
  FileTable &operator=(const FileTable &) = delete;

  // OpCreate and OpWrite start or prolong the path's burst; OpCloseWrite ends the wait for a
  // written path's writer; OpRemove and OpRename mark it gone. Does nothing after Stop.
  void Event(const WatchEvent &event);

  // A job was started for the path other than through `quiet` or `redeliver` (a scan's).
  void JobStarted(const std::string &path);
  enum class Ended { Done, Rerun, GaveUp };
  // The path's job ended; after GaveUp (and `redeliveries` of them in a row) it is tried again
  // after a wait, unless the file is gone: the wait a busy server asked for (`retryAfter`),
  // else 1, 2, 4, ... times the first wait up to the longest, jittered.
  void JobEnded(const std::string &path, Ended how, int redeliveries = 0,
                std::optional<std::chrono::milliseconds> retryAfter = std::nullopt);

  // A delivery got through: the API is back, and every path waiting for its redelivery is
  // tried within the catch-up spread.
  void ApiAnswered();

  // Whether an event said the file was removed or renamed away since it was last created.
  bool Gone(const std::string &path) const;

  // Drops every deadline and wait for good (shutdown); jobs under way still report their end.
  // Idempotent.
  void Stop();

  // Paths with a record: 0 when nothing is pending, under way or waiting.
  std::size_t size() const { return records_.size(); }

private:
  struct Record {
    Stage stage = Stage::Quiet;
    EventLoop::TimerId timer = 0;     // the quiet deadline, or the redelivery's
    EventLoop::Clock::time_point due; // of the redelivery
    bool writing = false;             // written since its writer last closed it
    EventLoop::Clock::time_point writingSince;
    bool gone = false;
  };
  using Records = std::unordered_map<std::string, Record>;

  void enter(Records::iterator record, Stage next);
  void leave(Records::iterator record);
  void armQuiet(Record &record, const std::string &path, std::chrono::nanoseconds wait);
  void quietOver(const std::string &path);
  void redeliveryDue(const std::string &path);
  void redeliverAt(Records::iterator record, std::chrono::nanoseconds wait);
  std::chrono::milliseconds redeliveryWait(int redeliveries);
  std::chrono::nanoseconds jittered(std::chrono::nanoseconds wait);
  void armProbe();
  void probe();

  EventLoop &loop_;
  FileTableSettings settings_;
  Handlers handlers_;
  Records records_;
  std::size_t waiting_ = 0; // records in Redelivery
  EventLoop::TimerId probe_ = 0;
  int probes_ = 0;        // since a delivery last got through
  bool caughtUp_ = false; // every waiting path is due within the catch-up spread
  std::mt19937_64 random_{std::random_device{}()};
  bool stopped_ = false;
};

} // namespace orvex
