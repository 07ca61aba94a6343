// The upload engine: every upload job of a run, scheduled on one event loop. Jobs wait in one
// queue in order of readiness; at most `maxActive` are reading, sending or copying at a time,
// so threads, descriptors and memory stay bounded whatever arrives.
#pragma once

#include "internal/ledger.hpp"
#include "internal/settings.hpp"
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

enum class FileKind { Json, Pdf };

// Where a watched directory's files go.
struct UploadTarget {
  FileKind kind = FileKind::Json;
  std::string url; // complete: the API's base address and the endpoint's path
};

struct UploadSettings {
  std::chrono::milliseconds connectTimeLimit = ConnectTimeLimit;
  std::chrono::milliseconds stallTimeLimit = StallTimeLimit;
  std::chrono::milliseconds answerTimeLimit = AnswerTimeLimit;
  std::chrono::milliseconds initialDelay = UploadInitialDelay;
  std::size_t maxActive = MaxActiveUploads;
  std::uint64_t maxIncidentSize = MaxIncidentSize;
};

// Decides, once a file's digest is known, whether its content still has to be passed on.
// Called on the loop thread before a job starts; logs its own records.
class ContentCheck {
public:
  virtual ~ContentCheck() = default;
  virtual bool Changed(const std::string &path, const Result<std::string> &digest) = 0;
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
};

// A job that only makes one more attempt for a file whose earlier job gave up (an outage):
// no emptiness check, no quarantine copy, `attemptsBefore` counts on.
struct Redelivery {
  int attemptsBefore = 0;
};

class UploadQueue {
public:
  using EndHandler = std::function<void(const JobReport &report)>;

  // `check` may be null: then every submitted file is sent, whatever was sent before.
  static Result<std::unique_ptr<UploadQueue>> Create(EventLoop &loop, WorkPool &pool,
                                                     std::string apiKey, std::string quarantineDir,
                                                     ContentCheck *check,
                                                     UploadSettings settings = {});
  ~UploadQueue();
  UploadQueue(const UploadQueue &) = delete;
  UploadQueue &operator=(const UploadQueue &) = delete;

  // Queues a job for `path` (loop thread). A path has at most one job: a submission while its
  // job runs makes that job run once more, on the newest content, after it ends.
  void Submit(const std::string &path, const UploadTarget &target,
              std::optional<Redelivery> redelivery = std::nullopt);
  bool Has(const std::string &path) const;

  // Shutdown (loop thread): queued jobs end as cancelled, requests in flight are abandoned,
  // backoff waits end; reads and copies under way finish. Nothing starts afterwards.
  void Cancel();

  // Runs (on the loop thread) every time the last job has ended.
  void OnIdle(std::function<void()> idle) { onIdle_ = std::move(idle); }
  void OnEnd(EndHandler end) { onEnd_ = std::move(end); }
  void SetContentCheck(ContentCheck *check) { check_ = check; }

  bool Idle() const { return jobs_.empty(); }
  std::size_t Jobs() const { return jobs_.size(); }

private:
  struct Job;
  struct Prepared;
  enum class Pass { Attempt, FinalCopy };

  UploadQueue(EventLoop &loop, WorkPool &pool, std::string apiKey, std::string quarantineDir,
              ContentCheck *check, UploadSettings settings);
  static Prepared prepare(const std::string &path, bool fresh, bool compare, FileKind kind,
                          std::uint64_t limit);
  void pump();
  void noteIdle();
  void startPass(Job &job);
  void onPrepared(const std::string &path, Prepared prepared);
  void attempt(Job &job, Prepared &prepared);
  void onAnswer(const std::string &path, Result<http::Response> answer);
  void attemptFailed(Job &job, Error error);
  void afterBackoff(const std::string &path);
  void quarantine(Job &job);
  void end(Job &job, JobEnd how);
  void releaseSlot(Job &job);

  EventLoop &loop_;
  WorkPool &pool_;
  std::unique_ptr<http::Client> client_;
  std::string apiKey_;
  std::string quarantineDir_;
  ContentCheck *check_;
  UploadSettings settings_;

  std::unordered_map<std::string, Job> jobs_;
  std::deque<std::string> ready_; // paths whose next pass waits for a slot
  std::size_t active_ = 0;
  bool cancelled_ = false;
  bool idlePending_ = false;
  std::function<void()> onIdle_;
  EndHandler onEnd_;
  // Work handed to the pool reports back through the loop; this tells late reports that the
  // queue is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace orvex
