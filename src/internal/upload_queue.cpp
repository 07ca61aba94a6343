#include "internal/upload_queue.hpp"

#include "internal/http_error.hpp"
#include "internal/quarantine.hpp"
#include "internal/uploader.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// The reason a job cancelled by shutdown records.
constexpr std::string_view CancelReason = "context canceled";

// What a non-regular file is, for the record that skips it.
const char *kindOf(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "directory";
  }
  if (S_ISFIFO(mode)) {
    return "fifo";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  return "special file";
}

// A PDF's form streamed from its open descriptor: the file's size never costs memory.
class MultipartSource : public http::BodySource {
public:
  MultipartSource(MultipartFrame frame, int fd, std::uint64_t fileSize, std::string path)
      : frame_(std::move(frame)), fd_(fd), fileSize_(fileSize), path_(std::move(path)) {}

  std::uint64_t size() const override {
    return frame_.head.size() + fileSize_ + frame_.tail.size();
  }

  Result<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    const std::uint64_t head = frame_.head.size();
    if (offset < head) {
      const std::size_t n = std::min<std::uint64_t>(out.size(), head - offset);
      std::copy_n(frame_.head.data() + offset, n, out.data());
      return n;
    }
    offset -= head;
    if (offset < fileSize_) {
      const std::size_t wanted = std::min<std::uint64_t>(out.size(), fileSize_ - offset);
      for (;;) {
        const ssize_t n = ::pread(fd_, out.data(), wanted, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          return failErrno("read " + path_, errno);
        }
        if (n == 0) {
          return fail("read " + path_ + ": file shrank while it was being sent");
        }
        return static_cast<std::size_t>(n);
      }
    }
    offset -= fileSize_;
    const std::size_t n = std::min<std::uint64_t>(out.size(), frame_.tail.size() - offset);
    std::copy_n(frame_.tail.data() + offset, n, out.data());
    return n;
  }

private:
  MultipartFrame frame_;
  int fd_; // owned by the job, which outlives the request
  std::uint64_t fileSize_;
  std::string path_;
};

} // namespace

// A job for one path, from its submission to its end; owned by the loop thread.
struct UploadQueue::Job {
  std::string path;
  UploadTarget target;
  bool fresh = true; // the first pass still has to compare content and check emptiness
  bool rerun = false;
  bool queued = false;
  Pass next = Pass::Attempt;
  int attempts = 0;
  bool slot = false;
  std::optional<Error> lastError;
  fs::Fd file; // this pass's descriptor: read, sent and copied from, closed between attempts
  std::uint64_t size = 0;
  EventLoop::TimerId backoff = 0;
  http::Client::RequestId request = 0;
  std::optional<Redelivery> redelivery;
  std::string digest;
  FileStat stat;
  std::optional<QuarantineCopy> copy;
};

// What a worker learned about the file for one pass.
struct UploadQueue::Prepared {
  Result<fs::Fd> file = fail("not opened");
  const char *notRegular = nullptr;
  std::uint64_t size = 0;
  FileStat stat;
  Result<std::string> digest = fail("not hashed");
  Result<bool> empty = false;
  bool tooLarge = false;
  Result<std::string> body = fail("not built"); // the JSON record
};

UploadQueue::Prepared UploadQueue::prepare(const std::string &path, bool fresh, bool compare,
                                           FileKind kind, std::uint64_t limit) {
  Prepared prepared;
  // Opened once, without following a link and without waiting on a FIFO; this descriptor
  // serves the size check, the digest, the body and any quarantine copy of this pass.
  prepared.file = fs::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat info {};
  if (prepared.file && ::fstat(prepared.file->get(), &info) != 0) {
    prepared.file = failErrno("stat " + path, errno);
  }
  if (!prepared.file) {
    if (errnoOf(prepared.file.error()) == ELOOP) {
      prepared.notRegular = "symbolic link";
    }
    prepared.digest = fail(prepared.file.error());
    prepared.empty = fail(prepared.file.error());
    prepared.body = fail(prepared.file.error());
    return prepared;
  }
  if (!S_ISREG(info.st_mode)) {
    prepared.notRegular = kindOf(info.st_mode);
    return prepared;
  }
  const int fd = prepared.file->get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  prepared.size = static_cast<std::uint64_t>(info.st_size);
  prepared.stat =
      FileStat{prepared.size,
               static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
               static_cast<std::uint64_t>(info.st_ino)};
  prepared.tooLarge = kind == FileKind::Json && prepared.size > limit;
  // A JSON document is read once, into memory, for its digest and its body; anything else is
  // only streamed through the digest.
  const bool keep = kind == FileKind::Json && !prepared.tooLarge;
  std::string content;
  if (compare || keep) {
    prepared.digest = Sha256OfFile(fd, path, keep ? &content : nullptr);
  }
  if (keep && prepared.digest && content.size() > limit) {
    prepared.tooLarge = true; // it grew since fstat
    return prepared;
  }
  if (keep && !prepared.digest) {
    prepared.empty = fail(prepared.digest.error());
    prepared.body = fail(prepared.digest.error());
    return prepared;
  }
  if (fresh) {
    prepared.empty = prepared.size == 0 || (keep && isEmptyJsonContent(content));
    if (*prepared.empty) {
      return prepared;
    }
  }
  if (keep) {
    prepared.body = buildJSONBodyFrom(content, paths::BaseName(path));
  }
  return prepared;
}

Result<std::unique_ptr<UploadQueue>>
UploadQueue::Create(EventLoop &loop, WorkPool &pool, std::string apiKey, std::string quarantineDir,
                    ContentCheck *check, UploadSettings settings) {
  const http::TimeLimits limits{settings.connectTimeLimit, settings.stallTimeLimit,
                                settings.answerTimeLimit};
  TRY_ASSIGN(auto client, http::Client::Create(loop, limits, settings.maxActive));
  std::unique_ptr<UploadQueue> queue(
      new UploadQueue(loop, pool, std::move(apiKey), std::move(quarantineDir), check, settings));
  queue->client_ = std::move(client);
  return queue;
}

UploadQueue::UploadQueue(EventLoop &loop, WorkPool &pool, std::string apiKey,
                         std::string quarantineDir, ContentCheck *check, UploadSettings settings)
    : loop_(loop), pool_(pool), apiKey_(std::move(apiKey)),
      quarantineDir_(std::move(quarantineDir)), check_(check), settings_(settings) {}

UploadQueue::~UploadQueue() {
  *alive_ = false;
  for (auto &[path, job] : jobs_) {
    if (job.backoff != 0) {
      loop_.Cancel(job.backoff);
    }
  }
}

void UploadQueue::Submit(const std::string &path, const UploadTarget &target,
                         std::optional<Redelivery> redelivery) {
  if (cancelled_) {
    return;
  }
  auto [it, inserted] = jobs_.try_emplace(path);
  Job &job = it->second;
  if (!inserted) {
    if (redelivery) {
      return; // the job under way is already delivering the file
    }
    // A job that has not read the file yet will see the newest content anyway.
    if (!(job.queued && job.fresh)) {
      job.rerun = true;
    }
    return;
  }
  job.path = path;
  job.target = target;
  job.queued = true;
  if (redelivery) {
    job.redelivery = redelivery;
    job.fresh = false;
    job.attempts = redelivery->attemptsBefore;
  }
  ready_.push_back(path);
  pump();
}

bool UploadQueue::Has(const std::string &path) const {
  return jobs_.contains(path);
}

void UploadQueue::pump() {
  while (active_ < settings_.maxActive && !ready_.empty()) {
    const std::string path = std::move(ready_.front());
    ready_.pop_front();
    const auto found = jobs_.find(path);
    if (found == jobs_.end() || !found->second.queued) {
      continue;
    }
    Job &job = found->second;
    job.queued = false;
    job.slot = true;
    ++active_;
    startPass(job);
  }
}

void UploadQueue::startPass(Job &job) {
  const std::weak_ptr<bool> alive = alive_;
  if (job.next == Pass::FinalCopy) {
    // After the last wait: the file as it is now goes to quarantine.
    pool_.Submit([this, &loop = loop_, alive, path = job.path, dir = quarantineDir_] {
      std::optional<QuarantineCopy> copy = copyToQuarantine(dir, path, -1);
      loop.Post([this, alive, path, copy = std::move(copy)] {
        if (alive.expired() || !*alive.lock()) {
          return;
        }
        if (const auto found = jobs_.find(path); found != jobs_.end()) {
          found->second.copy = copy;
          end(found->second, JobEnd::GaveUp);
        }
      });
    });
    return;
  }
  const bool fresh = job.fresh;
  // With a content check every pass learns the digest, so whoever keeps delivery state knows
  // which content was sent.
  const bool compare = check_ != nullptr;
  const FileKind kind = job.target.kind;
  const std::uint64_t limit = settings_.maxIncidentSize;
  pool_.Submit([this, &loop = loop_, alive, path = job.path, fresh, compare, kind, limit] {
    Prepared prepared = prepare(path, fresh, compare, kind, limit);
    loop.Post([this, alive, path, prepared = std::move(prepared)]() mutable {
      if (!alive.expired() && *alive.lock()) {
        onPrepared(path, std::move(prepared));
      }
    });
  });
}

void UploadQueue::onPrepared(const std::string &path, Prepared prepared) {
  const auto found = jobs_.find(path);
  if (found == jobs_.end()) {
    return;
  }
  Job &job = found->second;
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
  if (job.fresh) {
    job.fresh = false;
    if (check_ != nullptr && !check_->Changed(path, prepared.digest)) {
      end(job, JobEnd::Unchanged);
      return;
    }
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
    quarantine(job);
    return;
  }
  attempt(job, prepared);
}

void UploadQueue::attempt(Job &job, Prepared &prepared) {
  if (cancelled_) {
    log::Info("Upload cancelled",
              {{"file", job.path}, {"reason", CancelReason}, {"status", "cancelled"}});
    end(job, JobEnd::Cancelled);
    return;
  }
  ++job.attempts;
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
    request.source =
        std::make_unique<MultipartSource>(std::move(frame), job.file.get(), job.size, job.path);
  }
  const std::string path = job.path;
  auto started = client_->Put(std::move(request), [this, path](Result<http::Response> answer) {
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
  const Status sent = interpretAnswer(job.target.url, std::move(answer));
  if (sent) {
    log::Info("Upload finished", {{"file", path}, {"status", "uploaded"}});
    end(job, JobEnd::Uploaded);
    return;
  }
  attemptFailed(job, sent.error());
}

void UploadQueue::attemptFailed(Job &job, Error error) {
  // The server has seen the file and said no; sending it again would get the same answer.
  if (const auto *rejection = error.find<HTTPError>()) {
    log::Err("Server rejected upload, no retry", {{"file", job.path},
                                                  {"http_status", rejection->StatusCode},
                                                  {"body", rejection->Body},
                                                  {"status", "failed"}});
    quarantine(job);
    return;
  }
  log::Warn("Upload attempt failed",
            {{"file", job.path}, {"attempt", job.attempts}, {"error", error}});
  job.lastError = std::move(error);
  job.file.reset();
  releaseSlot(job);
  if (job.redelivery) {
    end(job, JobEnd::GaveUp); // the next try is the owner's to schedule
    return;
  }
  if (cancelled_) {
    log::Info("Upload cancelled during backoff",
              {{"file", job.path}, {"reason", CancelReason}, {"status", "cancelled"}});
    end(job, JobEnd::Cancelled);
    return;
  }
  const auto wait = settings_.initialDelay * (1 << (job.attempts - 1));
  job.backoff = loop_.After(wait, [this, path = job.path] { afterBackoff(path); });
  pump();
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
    job.next = Pass::FinalCopy;
  }
  job.queued = true;
  ready_.push_back(path);
  pump();
}

void UploadQueue::quarantine(Job &job) {
  const std::weak_ptr<bool> alive = alive_;
  const JobEnd how = job.attempts == 0 ? JobEnd::TooLarge : JobEnd::Rejected;
  // The descriptor travels with the copy and comes back closed.
  pool_.Submit([this, &loop = loop_, alive, path = job.path, dir = quarantineDir_,
                file = std::move(job.file), how]() mutable {
    std::optional<QuarantineCopy> copy =
        copyToQuarantine(dir, path, file.valid() ? file.get() : -1);
    file.reset();
    loop.Post([this, alive, path, how, copy = std::move(copy)] {
      if (alive.expired() || !*alive.lock()) {
        return;
      }
      if (const auto found = jobs_.find(path); found != jobs_.end()) {
        found->second.copy = copy;
        end(found->second, how);
      }
    });
  });
}

void UploadQueue::releaseSlot(Job &job) {
  if (job.slot) {
    job.slot = false;
    --active_;
  }
}

void UploadQueue::end(Job &job, JobEnd how) {
  releaseSlot(job);
  job.file.reset();
  const std::string path = job.path;
  if (onEnd_) {
    JobReport report{path,         how,
                     job.digest,   job.stat,
                     job.attempts, job.lastError ? job.lastError->message() : std::string(),
                     "",           ""};
    if (job.copy) {
      report.quarantineCopy = job.copy->dest;
      report.quarantineDigest = job.copy->digest;
    }
    onEnd_(report);
  }
  if (job.rerun && !cancelled_) {
    // The file changed while its job ran: once more, as a new job on the newest content.
    const UploadTarget target = job.target;
    jobs_.erase(path);
    Submit(path, target);
  } else {
    jobs_.erase(path);
  }
  pump();
  noteIdle();
}

void UploadQueue::noteIdle() {
  if (!jobs_.empty() || idlePending_) {
    return;
  }
  // Posted, so that it runs once, after whatever ended the last job has returned.
  idlePending_ = true;
  const std::weak_ptr<bool> alive = alive_;
  loop_.Post([this, alive] {
    if (alive.expired() || !*alive.lock()) {
      return;
    }
    idlePending_ = false;
    if (!jobs_.empty()) {
      return;
    }
    // A burst is over: give the memory it took back to the system.
    ::malloc_trim(0);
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
  // Only copies whose last wait is already over still run.
  std::erase_if(ready_, [this](const std::string &path) {
    const auto found = jobs_.find(path);
    return found == jobs_.end() || found->second.next != Pass::FinalCopy;
  });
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
    if (job.request != 0) {
      client_->Cancel(job.request); // its completion logs the failed attempt and ends the job
    } else if (job.backoff != 0) {
      loop_.Cancel(job.backoff);
      job.backoff = 0;
      log::Info("Upload cancelled during backoff",
                {{"file", path}, {"reason", CancelReason}, {"status", "cancelled"}});
      end(job, JobEnd::Cancelled);
    } else if (job.queued && job.next != Pass::FinalCopy) {
      log::Info("Upload cancelled",
                {{"file", path}, {"reason", CancelReason}, {"status", "cancelled"}});
      end(job, JobEnd::Cancelled);
    }
    // Jobs whose file is being read or copied end when the worker reports back.
  }
  noteIdle();
}

} // namespace orvex
