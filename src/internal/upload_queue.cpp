#include "internal/upload_queue.hpp"

#include "internal/http_error.hpp"
#include "internal/quarantine.hpp"
#include "internal/upload_pass.hpp"
#include "internal/uploader.hpp"
#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// The reason a job cancelled by shutdown records: the same words a cancelled request reports.
constexpr std::string_view CancelReason = http::CanceledText;

} // namespace

// Where a job is. Jobs in Preparing, Sending and Copying hold one of the `maxActive` slots.
//   Waiting       -> Preparing                 a slot is free
//   Preparing     -> Sending | Copying | Ended  the file is read (unchanged, empty or not
//                 | WaitingForRoom              regular: Ended; too large: Copying; documents
//                                               of other jobs fill the memory: WaitingForRoom)
//   WaitingForRoom -> Waiting                   another job's document is freed
//   Sending       -> Ended | Copying            the answer: 2xx, a rejection, or a failure
//                 | BackingOff
//   BackingOff    -> Waiting | WaitingToCopy    the wait is over (after the last attempt, the
//                                               quarantine copy is next)
//   WaitingToCopy -> Copying                    a slot is free
//   Copying       -> Ended                      the copy is made or has failed
enum class UploadQueue::JobState {
  Waiting,
  WaitingForRoom,
  Preparing,
  Sending,
  BackingOff,
  WaitingToCopy,
  Copying,
  Ended
};

// What the job's next pass over the file does before it sends.
enum class UploadQueue::Pass {
  FirstOfChange, // asks the observer whether the content is new, skips an empty file
  FirstOfResend, // skips an empty file, sends whatever was sent before
  Retry,         // sends: the file was checked by the job's first pass
  Redelivery,    // sends, once: a failure ends the job, whose owner schedules the next try
};

bool UploadQueue::holdsSlot(JobState state) {
  return state == JobState::Preparing || state == JobState::Sending || state == JobState::Copying;
}

// A job for one path, from its submission to its end; owned by the loop thread.
struct UploadQueue::Job {
  std::string path;
  UploadTarget target;
  JobState state = JobState::Waiting;
  Pass pass = Pass::FirstOfChange;
  bool rerun = false; // the file changed while the job ran: once more after it ends
  int attempts = 0;
  std::optional<Error> lastError;
  fs::Fd file; // this pass's descriptor: read, sent and copied from, closed between attempts
  std::uint64_t size = 0;
  std::uint64_t held = 0; // memory taken for this pass's document
  EventLoop::TimerId backoff = 0;
  http::Client::RequestId request = 0;
  std::string digest;
  FileStat stat;
  std::optional<QuarantineCopy> copy;
};

Result<std::unique_ptr<UploadQueue>>
UploadQueue::Create(EventLoop &loop, WorkPool &pool, std::string apiKey, std::string quarantineDir,
                    JobObserver &observer, UploadSettings settings) {
  // Each job sending holds its file and a connection: under a tight limit on open files (a
  // service's is 1,024) the bounds shrink so that a burst never runs out of descriptors.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const std::size_t kept = ReservedDescriptors;
    const std::size_t spare = files.rlim_cur > kept ? (files.rlim_cur - kept) / 2 : 1;
    settings.maxActive = std::clamp<std::size_t>(spare, 1, settings.maxActive);
    settings.maxConnections = std::clamp<std::size_t>(spare, 1, settings.maxConnections);
  }
  const http::TimeLimits limits{settings.connectTimeLimit, settings.stallTimeLimit,
                                settings.answerTimeLimit};
  TRY_ASSIGN(auto client,
             http::Client::Create(loop, limits, settings.maxConnections, settings.caFile));
  std::unique_ptr<UploadQueue> queue(
      new UploadQueue(loop, pool, std::move(apiKey), std::move(quarantineDir), observer, settings));
  queue->client_ = std::move(client);
  return queue;
}

UploadQueue::UploadQueue(EventLoop &loop, WorkPool &pool, std::string apiKey,
                         std::string quarantineDir, JobObserver &observer, UploadSettings settings)
    : loop_(loop), pool_(pool), apiKey_(std::move(apiKey)),
      quarantineDir_(std::move(quarantineDir)), observer_(observer), settings_(settings),
      room_(std::make_shared<DocumentRoom>(settings.maxHeldBytes)) {}

UploadQueue::~UploadQueue() {
  for (auto &[path, job] : jobs_) {
    if (job.backoff != 0) {
      loop_.Cancel(job.backoff);
    }
  }
}

template <class Work, class Then> void UploadQueue::onWorker(Work work, Then then) {
  pool_.Submit([&loop = loop_, alive = std::weak_ptr<char>(alive_), work = std::move(work),
                then = std::move(then)]() mutable {
    auto result = work();
    loop.Post([alive, then = std::move(then), result = std::move(result)]() mutable {
      if (!alive.expired()) {
        then(std::move(result));
      }
    });
  });
}

UploadQueue::Job *UploadQueue::add(const std::string &path, const UploadTarget &target) {
  if (cancelled_) {
    return nullptr;
  }
  auto [it, inserted] = jobs_.try_emplace(path);
  if (!inserted) {
    return nullptr;
  }
  it->second.path = path;
  it->second.target = target;
  return &it->second;
}

void UploadQueue::Submit(const std::string &path, const UploadTarget &target) {
  if (Job *job = add(path, target)) {
    enter(*job, JobState::Waiting);
    return;
  }
  const auto found = jobs_.find(path);
  // A job that has not read the file yet will see the newest content anyway.
  if (found != jobs_.end() &&
      !(found->second.state == JobState::Waiting && found->second.attempts == 0)) {
    found->second.rerun = true;
  }
}

void UploadQueue::Resend(const std::string &path, const UploadTarget &target) {
  if (Job *job = add(path, target)) {
    job->pass = Pass::FirstOfResend;
    enter(*job, JobState::Waiting);
  }
}

void UploadQueue::Redeliver(const std::string &path, const UploadTarget &target,
                            int attemptsBefore) {
  // A job already under way is delivering the file.
  if (Job *job = add(path, target)) {
    job->pass = Pass::Redelivery;
    job->attempts = attemptsBefore;
    enter(*job, JobState::Waiting);
  }
}

bool UploadQueue::Has(const std::string &path) const {
  return jobs_.contains(path);
}

// Every change of a job's state goes through here, which keeps the slot count right. A job
// that waits for a slot joins the ready queue at its back, or at its front when it had one
// and gave it up only for memory.
void UploadQueue::enter(Job &job, JobState next, Place place) {
  if (holdsSlot(job.state) && !holdsSlot(next)) {
    --active_;
  } else if (!holdsSlot(job.state) && holdsSlot(next)) {
    ++active_;
  }
  job.state = next;
  if (next == JobState::Waiting || next == JobState::WaitingToCopy) {
    if (place == Place::Front) {
      ready_.push_front(job.path);
      return; // the caller pumps once every waiting job is back in line
    }
    ready_.push_back(job.path);
    pump();
  }
}

void UploadQueue::pump() {
  while (active_ < settings_.maxActive && !ready_.empty()) {
    const std::string path = std::move(ready_.front());
    ready_.pop_front();
    const auto found = jobs_.find(path);
    if (found == jobs_.end()) {
      continue;
    }
    Job &job = found->second;
    if (job.state == JobState::Waiting) {
      enter(job, JobState::Preparing);
      startPass(job);
    } else if (job.state == JobState::WaitingToCopy) {
      // After the last wait: the file as it is now goes to quarantine.
      quarantine(job, JobEnd::GaveUp);
    }
  }
}

void UploadQueue::startPass(Job &job) {
  const bool checkEmpty = job.pass == Pass::FirstOfChange || job.pass == Pass::FirstOfResend;
  const FileKind kind = job.target.kind;
  const std::uint64_t limit = settings_.maxIncidentSize;
  onWorker(
      [path = job.path, checkEmpty, kind, limit, room = room_] {
        return PrepareFile(path, checkEmpty, kind, limit, *room);
      },
      [this, path = job.path](PreparedFile prepared) { onPrepared(path, std::move(prepared)); });
}

void UploadQueue::onPrepared(const std::string &path, PreparedFile prepared) {
  const auto found = jobs_.find(path);
  if (found == jobs_.end()) {
    return;
  }
  Job &job = found->second;
  job.held = prepared.held;
  if (prepared.noRoom) {
    // Nothing was read; the pass starts again once another document is freed (or at once, when
    // all were freed before this job heard it had to wait).
    enter(job, JobState::WaitingForRoom);
    needRoom_.push_back(path);
    if (room_->unused()) {
      wakeForRoom();
    }
    return;
  }
  if (prepared.notRegular != nullptr) {
    log::Warn("Skipping file that is not a regular file",
              {{"file", path}, {"kind", prepared.notRegular}});
    end(job, JobEnd::NotRegular);
    return;
  }
  job.stat = prepared.stat;
  if (prepared.digest) {
    job.digest = *prepared.digest;
  }
  const Pass pass = job.pass;
  if (pass != Pass::Redelivery) {
    job.pass = Pass::Retry;
  }
  if (pass == Pass::FirstOfChange && !observer_.Changed(path, prepared.digest)) {
    end(job, JobEnd::Unchanged);
    return;
  }
  if (pass == Pass::FirstOfChange || pass == Pass::FirstOfResend) {
    if (!prepared.empty) {
      log::Warn("Failed to check file size, proceeding with upload",
                {{"file", path}, {"error", prepared.empty.error()}});
    } else if (*prepared.empty) {
      log::Debug("Skipping empty file", {{"file", path}});
      end(job, JobEnd::Empty);
      return;
    }
  }
  if (prepared.file) {
    job.file = std::move(*prepared.file);
    job.size = prepared.size;
  }
  if (prepared.tooLarge) {
    log::Err(
        "Incident file too large, not uploaded",
        {{"file", path},
         {"error",
          "the file has " + std::to_string(prepared.size) + " bytes; incident documents over " +
              std::to_string(settings_.maxIncidentSize / (1024 * 1024)) + " MiB are not read"},
         {"status", "failed"}});
    quarantine(job, JobEnd::TooLarge);
    return;
  }
  attempt(job, prepared);
}

void UploadQueue::attempt(Job &job, PreparedFile &prepared) {
  if (cancelled_) {
    log::Info("Upload cancelled",
              {{"file", job.path}, {"reason", CancelReason}, {"status", "cancelled"}});
    end(job, JobEnd::Cancelled);
    return;
  }
  ++job.attempts;
  enter(job, JobState::Sending);
  http::Request request;
  request.url = job.target.url;
  if (job.target.kind == FileKind::Json) {
    if (!prepared.body) {
      attemptFailed(job, std::move(prepared.body).error());
      return;
    }
    request.headers = requestHeaders("application/json", apiKey_);
    request.body = std::move(*prepared.body);
  } else {
    if (!job.file.valid()) {
      attemptFailed(job, prepared.file ? Error("file is not open") : prepared.file.error());
      return;
    }
    auto boundary = randomBoundary();
    if (!boundary) {
      attemptFailed(job, std::move(boundary).error());
      return;
    }
    MultipartFrame frame = multipartFrame(job.path, *boundary);
    request.headers = requestHeaders(frame.contentType, apiKey_);
    request.source = MultipartSourceOf(std::move(frame), job.file.get(), job.size, job.path);
  }
  auto started =
      client_->Put(std::move(request), [this, path = job.path](Result<http::Response> answer) {
        onAnswer(path, std::move(answer));
      });
  if (!started) {
    attemptFailed(job, std::move(started).error());
    return;
  }
  job.request = *started;
}

void UploadQueue::onAnswer(const std::string &path, Result<http::Response> answer) {
  const auto found = jobs_.find(path);
  if (found == jobs_.end()) {
    return;
  }
  Job &job = found->second;
  job.request = 0;
  releaseRoom(job);
  const Status sent = interpretAnswer(job.target.url, std::move(answer));
  if (sent) {
    log::Info("Upload finished", {{"file", path}, {"status", "uploaded"}});
    end(job, JobEnd::Uploaded);
    return;
  }
  attemptFailed(job, sent.error());
}

void UploadQueue::attemptFailed(Job &job, Error error) {
  releaseRoom(job);
  // The server has seen the file and said no; sending it again would get the same answer.
  if (const auto *rejection = error.find<HTTPError>()) {
    log::Err("Server rejected upload, no retry", {{"file", job.path},
                                                  {"http_status", rejection->StatusCode},
                                                  {"body", rejection->Body},
                                                  {"status", "failed"}});
    job.lastError = std::move(error); // the ledger keeps why, for status
    quarantine(job, JobEnd::Rejected);
    return;
  }
  const std::optional<std::chrono::milliseconds> asked = askedWait(error);
  std::string said = error.message();
  if (error.find<NotNowError>() != nullptr) {
    // A busy server's answer says how long it will be quiet here.
    if (job.pass != Pass::Redelivery) {
      said += "; waiting " + DurationText(backoffAfter(job.attempts, asked));
    } else if (asked) {
      said += "; waiting " + DurationText(*asked) + ", as the server asks";
    } else {
      said += "; waiting for the next redelivery";
    }
  }
  log::Warn("Upload attempt failed",
            {{"file", job.path}, {"attempt", job.attempts}, {"error", said}});
  observer_.AttemptFailed(job.path);
  job.lastError = std::move(error);
  job.file.reset();
  if (job.pass == Pass::Redelivery) {
    end(job, JobEnd::GaveUp, asked); // the next try is the owner's to schedule
    return;
  }
  if (cancelled_) {
    log::Info("Upload cancelled during backoff",
              {{"file", job.path}, {"reason", CancelReason}, {"status", "cancelled"}});
    end(job, JobEnd::Cancelled);
    return;
  }
  enter(job, JobState::BackingOff);
  job.backoff = loop_.After(backoffAfter(job.attempts, asked),
                            [this, path = job.path] { afterBackoff(path); });
  pump();
}

// The wait after failed attempt `attempts` (1, 2, 4, ... times the first), longer when a busy
// server asks for it.
std::chrono::milliseconds
UploadQueue::backoffAfter(int attempts, std::optional<std::chrono::milliseconds> asked) const {
  const int doublings = std::clamp(attempts - 1, 0, UploadAttempts - 1);
  const auto wait = settings_.initialDelay * (1 << doublings);
  return asked ? std::max(wait, *asked) : wait;
}

// What a busy server's Retry-After asks for, within reason.
std::optional<std::chrono::milliseconds> UploadQueue::askedWait(const Error &error) const {
  const auto *notNow = error.find<NotNowError>();
  if (notNow == nullptr || !notNow->RetryAfter) {
    return std::nullopt;
  }
  const auto seconds = std::min<std::int64_t>(
      notNow->RetryAfter->count(), settings_.longestRetryAfter / settings_.retryAfterSecond);
  return settings_.retryAfterSecond * seconds;
}

void UploadQueue::afterBackoff(const std::string &path) {
  const auto found = jobs_.find(path);
  if (found == jobs_.end()) {
    return;
  }
  Job &job = found->second;
  job.backoff = 0;
  if (job.attempts >= UploadAttempts) {
    log::Err("Failed to upload file after multiple retries",
             {{"file", path}, {"error", *job.lastError}, {"status", "failed"}});
    enter(job, JobState::WaitingToCopy);
    return;
  }
  enter(job, JobState::Waiting);
}

void UploadQueue::quarantine(Job &job, JobEnd how) {
  releaseRoom(job);
  enter(job, JobState::Copying);
  // The descriptor travels with the copy and comes back closed; after the last wait there is
  // none, and the file is opened anew.
  onWorker(
      [path = job.path, dir = quarantineDir_, file = std::move(job.file)]() mutable {
        std::optional<QuarantineCopy> copy =
            copyToQuarantine(dir, path, file.valid() ? file.get() : -1);
        file.reset();
        return copy;
      },
      [this, path = job.path, how](std::optional<QuarantineCopy> copy) {
        if (const auto found = jobs_.find(path); found != jobs_.end()) {
          found->second.copy = std::move(copy);
          end(found->second, how);
        }
      });
}

void UploadQueue::end(Job &job, JobEnd how, std::optional<std::chrono::milliseconds> retryAfter) {
  enter(job, JobState::Ended);
  releaseRoom(job);
  job.file.reset();
  const std::string path = job.path;
  JobReport report;
  report.path = path;
  report.end = how;
  report.digest = job.digest;
  report.stat = job.stat;
  report.attempts = job.attempts;
  report.lastError = job.lastError ? job.lastError->message() : std::string();
  if (job.copy) {
    report.quarantineCopy = job.copy->dest;
    report.quarantineDigest = job.copy->digest;
  }
  const bool rerun = job.rerun && !cancelled_;
  report.rerun = rerun;
  report.retryAfter = retryAfter;
  const UploadTarget target = job.target;
  jobs_.erase(path);
  observer_.JobEnded(report);
  if (rerun) {
    // The file changed while its job ran: once more, as a new job on the newest content.
    Submit(path, target);
  }
  pump();
  noteIdle();
}

void UploadQueue::releaseRoom(Job &job) {
  if (job.held == 0) {
    return;
  }
  room_->give(std::exchange(job.held, 0));
  wakeForRoom();
}

// Every job waiting for memory tries again, in the order they waited, ahead of later jobs.
void UploadQueue::wakeForRoom() {
  std::deque<std::string> waiting = std::exchange(needRoom_, {});
  for (auto path = waiting.rbegin(); path != waiting.rend(); ++path) {
    const auto found = jobs_.find(*path);
    if (found != jobs_.end() && found->second.state == JobState::WaitingForRoom) {
      enter(found->second, JobState::Waiting, Place::Front);
    }
  }
  pump();
}

void UploadQueue::noteIdle() {
  if (!jobs_.empty() || idlePending_) {
    return;
  }
  // Posted, so that it runs once, after whatever ended the last job has returned.
  idlePending_ = true;
  loop_.Post([this, alive = std::weak_ptr<char>(alive_)] {
    if (alive.expired()) {
      return;
    }
    idlePending_ = false;
    if (!jobs_.empty()) {
      return;
    }
    // A burst is over: give the memory it took back to the system. Under a sanitizer malloc is
    // the sanitizer's, and glibc's own, never set up, may not be trimmed from several threads.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
    if (onIdle_) {
      onIdle_();
    }
  });
}

void UploadQueue::Cancel() {
  if (cancelled_) {
    return;
  }
  cancelled_ = true;
  std::vector<std::string> paths;
  for (const auto &[path, job] : jobs_) {
    paths.push_back(path);
  }
  for (const std::string &path : paths) {
    const auto found = jobs_.find(path);
    if (found == jobs_.end()) {
      continue;
    }
    Job &job = found->second;
    job.rerun = false;
    switch (job.state) {
    case JobState::Sending:
      client_->Cancel(job.request); // its completion logs the failed attempt and ends the job
      break;
    case JobState::BackingOff:
      loop_.Cancel(job.backoff);
      job.backoff = 0;
      log::Info("Upload cancelled during backoff",
                {{"file", path}, {"reason", CancelReason}, {"status", "cancelled"}});
      end(job, JobEnd::Cancelled);
      break;
    case JobState::Waiting:
    case JobState::WaitingForRoom:
      log::Info("Upload cancelled",
                {{"file", path}, {"reason", CancelReason}, {"status", "cancelled"}});
      end(job, JobEnd::Cancelled);
      break;
    case JobState::WaitingToCopy: // its last wait is over: the copy still runs
    case JobState::Preparing:     // ends when the worker reports back
    case JobState::Copying:
    case JobState::Ended:
      break;
    }
  }
  noteIdle();
}

} // namespace orvex
