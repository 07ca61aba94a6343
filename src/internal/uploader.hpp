// Upload jobs: one changed file carried to the incident API with retries, backoff, cancellation
// and a quarantine copy on failure; and the two request bodies they send.
#pragma once

#include "internal/quarantine.hpp"
#include "internal/settings.hpp"
#include "internal/upload_queue.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr int UploadAttempts = 5;

// Runs whole jobs on the calling thread, each through the daemon's upload engine on a loop of
// its own: for commands that upload given files, and for tests of the job.
class Uploader {
public:
  // An empty `quarantineDir` disables quarantine copies. Nothing is checked or created here.
  explicit Uploader(std::string quarantineDir,
                    std::chrono::milliseconds requestTimeLimit = RequestTimeLimit,
                    std::chrono::milliseconds initialDelay = UploadInitialDelay);

  // Run one whole job on the calling thread; the outcome is only logged. Safe to call from
  // several threads at once.
  void UploadJSON(std::stop_token ctx, const std::string &filePath, const std::string &targetUrl,
                  const std::string &apiKey) const;
  void UploadPDF(std::stop_token ctx, const std::string &filePath, const std::string &targetUrl,
                 const std::string &apiKey) const;

  // The job: skip empty files, up to UploadAttempts attempts with waits of 1, 2, 4, ... times
  // the initial delay after each failure, no retry after an HTTPError, no quarantine copy once
  // `ctx` has fired.
  void uploadWithRetry(std::stop_token ctx, const std::string &filePath,
                       const std::string &targetUrl, const std::string &apiKey,
                       FileKind kind) const;

  // The two send operations: build the body, then one sendRequest. A body error is returned
  // unchanged and nothing is sent.
  Status sendJSONBody(std::stop_token ctx, const std::string &filePath,
                      const std::string &targetUrl, const std::string &apiKey) const;
  Status sendMultipart(std::stop_token ctx, const std::string &filePath,
                       const std::string &targetUrl, const std::string &apiKey) const;

  // One PUT with "Content-Type" and "Authorization: Bearer <apiKey>". A 2xx answer is success
  // (logged as "File sent successfully"); any other answer is an HTTPError; transport failures
  // and cancellation are the client's errors.
  Status sendRequest(std::stop_token ctx, const std::string &targetUrl, std::string_view body,
                     std::string_view contentType, std::string_view apiKey) const;

  const http::HttpClient &client() const { return client_; }
  const std::string &quarantineDir() const { return quarantineDir_; }

private:
  http::HttpClient client_;
  std::string quarantineDir_;
  std::chrono::milliseconds initialDelay_;
};

// The two headers of every upload request.
std::vector<http::Header> requestHeaders(std::string_view contentType, std::string_view apiKey);

// A request's outcome as the job sees it: a 2xx is success (logged as "File sent
// successfully"), any other answer an HTTPError, a transport failure the client's error.
Status interpretAnswer(const std::string &targetUrl, Result<http::Response> answer);

// The incident record for a document's bytes, serialised compactly; `baseName` names the file
// in the "invalid JSON in" error.
Result<std::string> buildJSONBodyFrom(std::string_view content, std::string_view baseName);

// Whether a document's bytes count as empty by the .json rule (white space, "", [], {}, null).
bool isEmptyJsonContent(std::string_view content);

// The form around the file's bytes: `head` + file + `tail` is the whole body.
struct MultipartFrame {
  std::string head;
  std::string tail;
  std::string contentType;
};
MultipartFrame multipartFrame(std::string_view filePath, std::string_view boundary);

// An Uploader with the 30-second request limit and the one-second initial delay.
Uploader NewUploader(std::string quarantineDir);

// Whether the job should skip the file: 0 bytes, or a .json file (any letter case) holding only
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

// 60 lower-case hexadecimal characters from 30 cryptographically random bytes.
Result<std::string> randomBoundary();

// The file name as written inside the filename="..." parameter of the form.
std::string escapeFormFilename(std::string_view name);

// The incident id that a PDF's file name carries (possibly empty).
std::string parsePdfFilename(std::string_view filePath);

} // namespace orvex
