// A one-job driver of the upload engine, for tests: each job runs the real UploadQueue on an
// event loop of its own, on the calling thread; and the request bodies built from a file's path.
#pragma once

#include "internal/settings.hpp"
#include "internal/upload_queue.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "support/blocking_http.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvex::testing {

class Uploader {
public:
  // An empty `quarantineDir` disables quarantine copies. Nothing is checked or created here.
  explicit Uploader(std::string quarantineDir,
                    http::TimeLimits limits = {ConnectTimeLimit, StallTimeLimit, AnswerTimeLimit},
                    std::chrono::milliseconds initialDelay = UploadInitialDelay);
  // The same duration for each limit of a request.
  Uploader(std::string quarantineDir, std::chrono::milliseconds eachLimit,
           std::chrono::milliseconds initialDelay);

  // What one second of a Retry-After header lasts for the jobs, and the longest wait it may
  // ask for; trusted roots in place of the system's.
  void setRetryAfter(std::chrono::milliseconds second, std::chrono::milliseconds longest);
  void setCaFile(std::string caFile) { caFile_ = std::move(caFile); }

  // Run one whole job on the calling thread; the outcome is logged and returned. Safe to call
  // from several threads at once.
  JobReport UploadJSON(std::stop_token ctx, const std::string &filePath,
                       const std::string &targetUrl, const std::string &apiKey) const;
  JobReport UploadPDF(std::stop_token ctx, const std::string &filePath,
                      const std::string &targetUrl, const std::string &apiKey) const;

  // The job: skip empty files, up to UploadAttempts attempts with waits of 1, 2, 4, ... times
  // the initial delay after each failure, no retry after an HTTPError, no quarantine copy once
  // `ctx` has fired.
  JobReport uploadWithRetry(std::stop_token ctx, const std::string &filePath,
                            const std::string &targetUrl, const std::string &apiKey,
                            FileKind kind) const;

  // The two send operations: build the body, then one sendRequest. A body error is returned
  // unchanged and nothing is sent.
  Status sendJSONBody(std::stop_token ctx, const std::string &filePath,
                      const std::string &targetUrl, const std::string &apiKey) const;
  Status sendMultipart(std::stop_token ctx, const std::string &filePath,
                       const std::string &targetUrl, const std::string &apiKey) const;

  // One PUT with the upload's headers, its answer read as a job reads it (interpretAnswer).
  Status sendRequest(std::stop_token ctx, const std::string &targetUrl, std::string_view body,
                     std::string_view contentType, std::string_view apiKey) const;

  const std::string &quarantineDir() const { return quarantineDir_; }

private:
  BlockingClient client_;
  std::string quarantineDir_;
  std::chrono::milliseconds initialDelay_;
  std::chrono::milliseconds retryAfterSecond_{1000};
  std::chrono::milliseconds longestRetryAfter_ = LongestRetryAfter;
  std::string caFile_;
};

// An Uploader with the program's request limits and initial delay.
Uploader NewUploader(std::string quarantineDir);

// Whether the job would skip the file: 0 bytes, or a .json file (any letter case) holding only
// white space, or one of "", [], {} or null surrounded by white space.
Result<bool> isEmptyFile(const std::string &path);

// The incident record for the JSON file at `filePath`, serialised compactly.
Result<std::string> buildJSONBody(const std::string &filePath);

struct MultipartBody {
  std::string body;
  std::string contentType; // "multipart/form-data; boundary=<boundary>"
};

// The form with the fields incidentId and file, under a fresh random boundary.
Result<MultipartBody> buildMultipartBody(const std::string &filePath);
// The same form under a given boundary.
Result<MultipartBody> buildMultipartBody(const std::string &filePath, std::string_view boundary);

} // namespace orvex::testing
