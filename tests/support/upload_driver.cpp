/*
 * Runs upload jobs synchronously for tests, by two routes. The Upload functions build an event
 * loop, a work pool and an UploadQueue for a single job, and block until the queue goes idle and
 * the loop quits. The send functions skip the queue: they build a body and make one blocking PUT
 * through client_, with no retry. Both routes take their time limits from client_. The free
 * functions at the end read a file and pass its content to the engine's own body builders.
 */
#include "support/upload_driver.hpp"

#include "internal/uploader.hpp"
#include "platform/event_loop.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "platform/work_pool.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <utility>

namespace orvex::testing {

Uploader::Uploader(std::string quarantineDir, http::TimeLimits limits,
                   std::chrono::milliseconds initialDelay)
    : client_(limits), quarantineDir_(std::move(quarantineDir)), initialDelay_(initialDelay) {}

// Delegates to the constructor above, with EveryLimit turning the single duration into a full set
// of limits.
Uploader::Uploader(std::string quarantineDir, std::chrono::milliseconds eachLimit,
                   std::chrono::milliseconds initialDelay)
    : Uploader(std::move(quarantineDir), EveryLimit(eachLimit), initialDelay) {}

Uploader NewUploader(std::string quarantineDir) {
  return Uploader(std::move(quarantineDir));
}

// Affects only jobs started afterwards, as each job copies these values into its own settings.
// sendRequest does not use them.
void Uploader::setRetryAfter(std::chrono::milliseconds second, std::chrono::milliseconds longest) {
  retryAfterSecond_ = second;
  longestRetryAfter_ = longest;
}

JobReport Uploader::UploadJSON(std::stop_token ctx, const std::string &filePath,
                               const std::string &targetUrl, const std::string &apiKey) const {
  return uploadWithRetry(std::move(ctx), filePath, targetUrl, apiKey, FileKind::Json);
}

JobReport Uploader::UploadPDF(std::stop_token ctx, const std::string &filePath,
                              const std::string &targetUrl, const std::string &apiKey) const {
  return uploadWithRetry(std::move(ctx), filePath, targetUrl, apiKey, FileKind::Pdf);
}

JobReport Uploader::uploadWithRetry(std::stop_token ctx, const std::string &filePath,
                                    const std::string &targetUrl, const std::string &apiKey,
                                    FileKind kind) const {
  // Returned with only the path filled in when the loop, pool or queue cannot be created;
  // otherwise JobEnded overwrites it with the job's report.
  JobReport ended;
  ended.path = filePath;
  auto loop = EventLoop::Create();
  if (!loop) {
    log::Err("Failed to start upload", {{"file", filePath}, {"error", loop.error()}});
    return ended;
  }
  auto pool = WorkPool::Create(1);
  if (!pool) {
    log::Err("Failed to start upload", {{"file", filePath}, {"error", pool.error()}});
    return ended;
  }
  // The job gets the same limits as client_, so one constructor argument governs queued jobs and
  // direct requests alike.
  UploadSettings settings;
  settings.connectTimeLimit = client_.limits().connect;
  settings.stallTimeLimit = client_.limits().stall;
  settings.answerTimeLimit = client_.limits().answer;
  settings.initialDelay = initialDelay_;
  settings.retryAfterSecond = retryAfterSecond_;
  settings.longestRetryAfter = longestRetryAfter_;
  settings.caFile = caFile_;
  // One job on its own: every file counts as new, and its end is kept for the caller.
  struct SendEverything : JobObserver {
    // The member refers to the caller's `ended`, so the report outlives the observer.
    explicit SendEverything(JobReport &ended) : ended(ended) {}
    bool Changed(const std::string &, const Result<std::string> &) override { return true; }
    void JobEnded(const JobReport &report) override { ended = report; }
    JobReport &ended;
  } observer(ended);
  // Declared after the loop, the pool and the observer it is given, so it is destroyed before
  // them.
  auto queue = UploadQueue::Create(**loop, **pool, apiKey, quarantineDir_, observer, settings);
  if (!queue) {
    log::Err("Failed to start upload", {{"file", filePath}, {"error", queue.error()}});
    return ended;
  }
  // Plain references for the callbacks below. The stop callback runs on whichever thread requests
  // the stop, or right here if that has already happened, so it only posts to the loop and leaves
  // Cancel to run there.
  EventLoop &l = **loop;
  UploadQueue &q = **queue;
  // Set before the job is submitted, so that its end cannot pass unnoticed; without the Quit, Run
  // would not return after the last job.
  q.OnIdle([&l] { l.Quit(); });
  // Declared after the loop and the queue, so it is gone before they are; before the job, so
  // a cancellation that came first reaches the loop before anything the job reports.
  const std::stop_callback onStop(ctx, [&l, &q] { l.Post([&q] { q.Cancel(); }); });
  q.Submit(filePath, UploadTarget{kind, targetUrl});
  // Blocks the calling thread until the idle callback quits the loop. A failure of the loop is
  // only logged, and whatever report exists by then is returned.
  if (const Status ran = l.Run(); !ran) {
    log::Err("Failed to run upload", {{"file", filePath}, {"error", ran.error()}});
  }
  return ended;
}

Status Uploader::sendJSONBody(std::stop_token ctx, const std::string &filePath,
                              const std::string &targetUrl, const std::string &apiKey) const {
  // TRY_ASSIGN returns early with the error, so an unreadable file never reaches the network.
  TRY_ASSIGN(const std::string body, buildJSONBody(filePath));
  return sendRequest(std::move(ctx), targetUrl, body, "application/json", apiKey);
}

Status Uploader::sendMultipart(std::stop_token ctx, const std::string &filePath,
                               const std::string &targetUrl, const std::string &apiKey) const {
  TRY_ASSIGN(const MultipartBody form, buildMultipartBody(filePath));
  return sendRequest(std::move(ctx), targetUrl, form.body, form.contentType, apiKey);
}

Status Uploader::sendRequest(std::stop_token ctx, const std::string &targetUrl,
                             std::string_view body, std::string_view contentType,
                             std::string_view apiKey) const {
  // The target URL is passed along with the raw answer, and interpretAnswer turns the two into the
  // Status.
  return interpretAnswer(
      targetUrl, client_.Put(std::move(ctx), targetUrl, requestHeaders(contentType, apiKey), body));
}

// The checks go from cheap to costly: a zero size settles it for any extension, another extension
// ends it without reading, and only a non-empty .json file is loaded and its content judged.
Result<bool> isEmptyFile(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  if (info.st_size == 0) {
    return true;
  }
  // Lower-cased first, so "REPORT.JSON" is examined like "report.json".
  if (unicode::SimpleLower(paths::FinalExtension(path)) != ".json") {
    return false;
  }
  TRY_ASSIGN(const std::string content, fs::ReadFile(path));
  return isEmptyJsonContent(content);
}

Result<std::string> buildJSONBody(const std::string &filePath) {
  TRY_ASSIGN(const std::string content, fs::ReadFile(filePath));
  // Only the file's base name goes into the record's input, not its directory.
  return buildJSONBodyFrom(content, paths::BaseName(filePath));
}

Result<MultipartBody> buildMultipartBody(const std::string &filePath) {
  TRY_ASSIGN(const std::string boundary, randomBoundary());
  // The overload below does the work; calling it with a fixed boundary makes the framing around
  // the content repeatable.
  return buildMultipartBody(filePath, boundary);
}

Result<MultipartBody> buildMultipartBody(const std::string &filePath, std::string_view boundary) {
  TRY_ASSIGN(const std::string content, fs::ReadFile(filePath));
  MultipartFrame frame = multipartFrame(filePath, boundary);
  // The content goes between the frame's head and tail byte for byte, without escaping. `head` is
  // moved from here and must not be read again; contentType is moved separately at the end.
  std::string body = std::move(frame.head);
  body += content;
  body += frame.tail;
  return MultipartBody{std::move(body), std::move(frame.contentType)};
}

} // namespace orvex::testing
