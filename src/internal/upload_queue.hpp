// The upload engine: every upload job of a run, scheduled on one event loop. Jobs wait in one
// queue in order of readiness; at most `maxActive` are reading, sending or copying at a time,
// so threads, descriptors and memory stay bounded whatever arrives.
#pragma once

#include "internal/ledger.hpp"
#include "internal/settings.hpp"
#include "internal/watched_dirs.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/work_pool.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace orvex {

class DocumentRoom;
struct PreparedFile;

struct UploadSettings {
  std::chrono::milliseconds connectTimeLimit = ConnectTimeLimit;
  std::chrono::milliseconds stallTimeLimit = StallTimeLimit;
  std::chrono::milliseconds answerTimeLimit = AnswerTimeLimit;
  std::chrono::milliseconds initialDelay = UploadInitialDelay;
  // What one second of a Retry-After header lasts, and the longest wait it may ask for.
  std::chrono::milliseconds retryAfterSecond = RetryAfterSecond;
  std::chrono::milliseconds longestRetryAfter = LongestRetryAfter;
  std::size_t maxActive = MaxActiveUploads;
  std::size_t maxConnections = MaxConnections;
  std::uint64_t maxIncidentSize = MaxIncidentSize;
  std::uint64_t maxHeldBytes = MaxHeldIncidentBytes;
  std::string caFile; // trusted roots in place of the system's; empty: the system's
};

// How a job ended, for whoever keeps delivery state.
enum class JobEnd {
  Unchanged,  // content already passed on; no job was started
  NotRegular, // a link, FIFO, device or directory: skipped
  Empty,      // nothing to send
  Uploaded,
  Rejected,  // the server answered outside 200..299
  TooLarge,  // an incident document over the size limit
  GaveUp,    // every attempt failed
  Cancelled, // shutdown
};

// What is known about a job when it ends.
struct JobReport {
  std::string path;
  JobEnd end = JobEnd::Cancelled;
  std::string digest; // of the content last read; empty when it could not be read
  FileStat stat;      // of the file as last opened
  int attempts = 0;
  std::string lastError;
  std::string quarantineCopy; // made by this job, with the digest of its content
  std::string quarantineDigest;
  bool rerun = false; // the file changed while the job ran: a new job starts for it at once
  // What a busy server asked of the last failed attempt (a redelivery's next try honours it).
  std::optional<std::chrono::milliseconds> retryAfter;
};

// Whoever keeps delivery state: asked, on the loop thread, whether a file's content still has
// to be passed on before its job sends anything, and told how every job ended. Logs its own
// records.
class JobObserver {
public:
  virtual ~JobObserver() = default;
  virtual bool Changed(const std::string &path, const Result<std::string> &digest) = 0;
  virtual void JobEnded(const JobReport &report) = 0;
  // One attempt failed and the job goes on (it is retried, or given up and reported ended).
  virtual void AttemptFailed(const std::string &path) { static_cast<void>(path); }
};

class UploadQueue {
public:
  // `observer` decides whether changed content is new and hears how every job ended; it
  // outlives the queue.
  static Result<std::unique_ptr<UploadQueue>> Create(EventLoop &loop, WorkPool &pool,
                                                     std::string apiKey, std::string quarantineDir,
                                                     JobObserver &observer,
                                                     UploadSettings settings = {});
  ~UploadQueue();
  UploadQueue(const UploadQueue &) = delete;
  UploadQueue &operator=(const UploadQueue &) = delete;

  // Queues a job for a changed file (loop thread): its content is compared with what was
  // passed on, and it is skipped when empty. A path has at most one job: a submission while
  // its job runs makes that job run once more, on the newest content, after it ends.
  void Submit(const std::string &path, const UploadTarget &target);
  // A job asked for by name: checked for emptiness, then sent whatever was sent before.
  void Resend(const std::string &path, const UploadTarget &target);
  // One more attempt for a file whose earlier job gave up (an outage): no emptiness check, no
  // quarantine copy, the attempts counting on from `attemptsBefore`.
  void Redeliver(const std::string &path, const UploadTarget &target, int attemptsBefore);
  bool Has(const std::string &path) const;
  // Whether any job is queued, under way or waiting.
  bool Busy() const { return !jobs_.empty(); }

  // Shutdown (loop thread): queued jobs end as cancelled, requests in flight are abandoned,
  // backoff waits end; reads and copies under way finish. Nothing starts afterwards.
  void Cancel();

  // Runs (on the loop thread) every time the last job has ended.
  void OnIdle(std::function<void()> idle) { onIdle_ = std::move(idle); }

private:
  struct Job;
  enum class JobState;
  enum class Pass;
  enum class Place { Back, Front };

  UploadQueue(EventLoop &loop, WorkPool &pool, std::string apiKey, std::string quarantineDir,
              JobObserver &observer, UploadSettings settings);
  void releaseRoom(Job &job);
  void wakeForRoom();
  Job *add(const std::string &path, const UploadTarget &target);
  void enter(Job &job, JobState next, Place place = Place::Back);
  static bool holdsSlot(JobState state);
  void pump();
  void noteIdle();
  void startPass(Job &job);
  void onPrepared(const std::string &path, PreparedFile prepared);
  void attempt(Job &job, PreparedFile &prepared);
  void onAnswer(const std::string &path, Result<http::Response> answer);
  void attemptFailed(Job &job, Error error);
  std::chrono::milliseconds backoffAfter(int attempts,
                                         std::optional<std::chrono::milliseconds> asked) const;
  std::optional<std::chrono::milliseconds> askedWait(const Error &error) const;
  void afterBackoff(const std::string &path);
  void quarantine(Job &job, JobEnd how);
  void end(Job &job, JobEnd how,
           std::optional<std::chrono::milliseconds> retryAfter = std::nullopt);
  // Runs `then` on the loop thread once `work` is done on a worker, unless the queue is gone.
  template <class Work, class Then> void onWorker(Work work, Then then);

  EventLoop &loop_;
  WorkPool &pool_;
  std::unique_ptr<http::Client> client_;
  std::string apiKey_;
  std::string quarantineDir_;
  JobObserver &observer_;
  UploadSettings settings_;

  std::unordered_map<std::string, Job> jobs_;
  std::deque<std::string> ready_;      // paths whose next pass waits for a slot
  std::deque<std::string> needRoom_;   // paths whose document waits for memory to be freed
  std::shared_ptr<DocumentRoom> room_; // memory for documents, taken by workers
  std::size_t active_ = 0;             // jobs preparing, sending or copying
  bool cancelled_ = false;
  bool idlePending_ = false;
  std::function<void()> onIdle_;
  // Work handed to the pool reports back through the loop; a late report finds this expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace orvex
