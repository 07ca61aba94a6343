#include "internal/uploader.hpp"

#include "internal/http_error.hpp"
#include "internal/mapper.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace orvex {

Uploader::Uploader(std::string quarantineDir, std::chrono::milliseconds requestTimeLimit,
                   std::chrono::milliseconds initialDelay)
    : client_(requestTimeLimit), quarantineDir_(std::move(quarantineDir)),
      initialDelay_(initialDelay) {}

Uploader NewUploader(std::string quarantineDir) {
  return Uploader(std::move(quarantineDir));
}

void Uploader::UploadJSON(std::stop_token ctx, const std::string &filePath,
                          const std::string &targetUrl, const std::string &apiKey) const {
  uploadWithRetry(std::move(ctx), filePath, targetUrl, apiKey, FileKind::Json);
}

void Uploader::UploadPDF(std::stop_token ctx, const std::string &filePath,
                         const std::string &targetUrl, const std::string &apiKey) const {
  uploadWithRetry(std::move(ctx), filePath, targetUrl, apiKey, FileKind::Pdf);
}

void Uploader::uploadWithRetry(std::stop_token ctx, const std::string &filePath,
                               const std::string &targetUrl, const std::string &apiKey,
                               FileKind kind) const {
  auto loop = EventLoop::Create();
  if (!loop) {
    log::Err("Failed to start upload", {{"file", filePath}, {"error", loop.error()}});
    return;
  }
  auto pool = WorkPool::Create(1);
  if (!pool) {
    log::Err("Failed to start upload", {{"file", filePath}, {"error", pool.error()}});
    return;
  }
  UploadSettings settings;
  settings.requestTimeLimit = client_.timeLimit();
  settings.initialDelay = initialDelay_;
  // One job on its own: every file counts as new, and its end is only logged.
  struct SendEverything : JobObserver {
    bool Changed(const std::string &, const Result<std::string> &) override { return true; }
    void JobEnded(const JobReport &) override {}
  } observer;
  auto queue = UploadQueue::Create(**loop, **pool, apiKey, quarantineDir_, observer, settings);
  if (!queue) {
    log::Err("Failed to start upload", {{"file", filePath}, {"error", queue.error()}});
    return;
  }
  EventLoop &l = **loop;
  UploadQueue &q = **queue;
  q.OnIdle([&l] { l.Quit(); });
  // Declared after the loop and the queue, so it is gone before they are; before the job, so
  // a cancellation that came first reaches the loop before anything the job reports.
  const std::stop_callback onStop(ctx, [&l, &q] { l.Post([&q] { q.Cancel(); }); });
  q.Submit(filePath, UploadTarget{kind, targetUrl});
  l.Run();
}

std::vector<http::Header> requestHeaders(std::string_view contentType, std::string_view apiKey) {
  return {
      {"Content-Type", std::string(contentType)},
      {"Authorization", "Bearer " + std::string(apiKey)},
  };
}

Status interpretAnswer(const std::string &targetUrl, Result<http::Response> answer) {
  if (!answer) {
    return fail(std::move(answer).error());
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail(NewHTTPError(answer->status, std::move(answer->body)));
  }
  log::Info("File sent successfully", {{"url", targetUrl}, {"http_status", answer->status}});
  return {};
}

bool isEmptyJsonContent(std::string_view content) {
  const std::string_view trimmed = unicode::TrimSpace(content);
  return trimmed.empty() || trimmed == "\"\"" || trimmed == "[]" || trimmed == "{}" ||
         trimmed == "null";
}

Result<bool> isEmptyFile(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  if (info.st_size == 0) {
    return true;
  }
  if (unicode::SimpleLower(paths::FinalExtension(path)) != ".json") {
    return false;
  }
  TRY_ASSIGN(const std::string content, fs::ReadFile(path));
  return isEmptyJsonContent(content);
}

Status Uploader::sendJSONBody(std::stop_token ctx, const std::string &filePath,
                              const std::string &targetUrl, const std::string &apiKey) const {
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
  return interpretAnswer(
      targetUrl, client_.Put(std::move(ctx), targetUrl, requestHeaders(contentType, apiKey), body));
}

Result<std::string> buildJSONBody(const std::string &filePath) {
  TRY_ASSIGN(const std::string content, fs::ReadFile(filePath));
  return buildJSONBodyFrom(content, paths::BaseName(filePath));
}

Result<std::string> buildJSONBodyFrom(std::string_view content, std::string_view baseName) {
  const std::string prefix = "invalid JSON in " + std::string(baseName) + ": ";
  auto parsed = json::Parse(content);
  if (!parsed) {
    return fail(Error::wrap(prefix, std::move(parsed).error()));
  }
  json::Object document;
  if (parsed->isObject()) {
    document = std::move(parsed->asObject());
  } else if (!parsed->isNull()) {
    // A lone null decodes to an empty object; every other non-object is unusable.
    return fail(Error::wrap(prefix, Error(std::string("cannot decode a top-level ") +
                                          json::KindName(parsed->kind()) + " into an object")));
  }
  return json::WriteCompact(json::Value(applyMapping(document)));
}

Result<std::string> randomBoundary() {
  return fs::RandomHex(30);
}

std::string escapeFormFilename(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (const char c : name) {
    switch (c) {
    case '\\':
      escaped += "\\\\";
      break;
    case '"':
      escaped += "\\\"";
      break;
    case '\r':
      escaped += "%0D";
      break;
    case '\n':
      escaped += "%0A";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}

Result<MultipartBody> buildMultipartBody(const std::string &filePath) {
  TRY_ASSIGN(const std::string boundary, randomBoundary());
  return buildMultipartBody(filePath, boundary);
}

Result<MultipartBody> buildMultipartBody(const std::string &filePath, std::string_view boundary) {
  TRY_ASSIGN(const std::string content, fs::ReadFile(filePath));
  MultipartFrame frame = multipartFrame(filePath, boundary);
  std::string body = std::move(frame.head);
  body += content;
  body += frame.tail;
  return MultipartBody{std::move(body), std::move(frame.contentType)};
}

MultipartFrame multipartFrame(std::string_view filePath, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  MultipartFrame frame;
  frame.head = delimiter;
  frame.head += "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n";
  frame.head += parsePdfFilename(filePath);
  frame.head += "\r\n";
  frame.head += delimiter;
  frame.head += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  frame.head += escapeFormFilename(paths::BaseName(filePath));
  frame.head += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  frame.tail = "\r\n" + delimiter + "--\r\n";
  frame.contentType = "multipart/form-data; boundary=" + std::string(boundary);
  return frame;
}

std::string parsePdfFilename(std::string_view filePath) {
  std::string_view name = paths::BaseName(filePath);
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    name = name.substr(0, dot);
  }
  if (const std::size_t underscore = name.rfind('_'); underscore != std::string_view::npos) {
    name = name.substr(0, underscore);
  }
  std::string id(name);
  for (char &c : id) {
    if (c == '-') {
      c = ' ';
    }
  }
  return id;
}

} // namespace orvex
