#include "internal/uploader.hpp"

#include "internal/errors.hpp"
#include "internal/fs.hpp"
#include "internal/helper.hpp"
#include "internal/json.hpp"
#include "internal/log.hpp"
#include "internal/mapper.hpp"
#include "internal/paths.hpp"
#include "internal/unicode.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace orvex {
namespace {

// Waits `delay` unless `ctx` fires first; true when the whole delay passed.
bool waitUnlessCancelled(std::stop_token ctx, std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  wakeup.wait_for(lock, ctx, delay, [] { return false; });
  return !ctx.stop_requested();
}

} // namespace

Uploader::Uploader(std::string quarantineDir, std::chrono::milliseconds requestTimeLimit,
                   std::chrono::milliseconds initialDelay)
    : client_(requestTimeLimit), quarantineDir_(std::move(quarantineDir)),
      initialDelay_(initialDelay) {}

Uploader NewUploader(std::string quarantineDir) {
  return Uploader(std::move(quarantineDir));
}

void Uploader::UploadJSON(std::stop_token ctx, const std::string &filePath,
                          const std::string &targetUrl, const std::string &apiKey) const {
  uploadWithRetry(
      std::move(ctx), filePath, targetUrl, apiKey,
      [this](std::stop_token stop, const std::string &file, const std::string &url,
             const std::string &key) { return sendJSONBody(std::move(stop), file, url, key); });
}

void Uploader::UploadPDF(std::stop_token ctx, const std::string &filePath,
                         const std::string &targetUrl, const std::string &apiKey) const {
  uploadWithRetry(
      std::move(ctx), filePath, targetUrl, apiKey,
      [this](std::stop_token stop, const std::string &file, const std::string &url,
             const std::string &key) { return sendMultipart(std::move(stop), file, url, key); });
}

void Uploader::uploadWithRetry(std::stop_token ctx, const std::string &filePath,
                               const std::string &targetUrl, const std::string &apiKey,
                               const SendOperation &send) const {
  const auto empty = isEmptyFile(filePath);
  if (!empty) {
    log::Warn("Failed to check file size, proceeding with upload",
              {{"file", filePath}, {"error", empty.error()}});
  } else if (*empty) {
    log::Debug("Skipping empty file", {{"file", filePath}});
    return;
  }

  Error lastError("no attempt made");
  for (int attempt = 1; attempt <= UploadAttempts; ++attempt) {
    if (ctx.stop_requested()) {
      log::Info("Upload cancelled",
                {{"file", filePath}, {"reason", CancelReason}, {"status", "cancelled"}});
      return;
    }
    const Status sent = send(ctx, filePath, targetUrl, apiKey);
    if (sent) {
      log::Info("Upload finished", {{"file", filePath}, {"status", "uploaded"}});
      return;
    }
    lastError = sent.error();
    // The server has seen the file and said no; sending it again would get the same answer.
    if (const auto *rejection = lastError.find<HTTPError>()) {
      log::Err("Server rejected upload, no retry", {{"file", filePath},
                                                    {"http_status", rejection->StatusCode},
                                                    {"body", rejection->Body},
                                                    {"status", "failed"}});
      copyToQuarantine(filePath);
      return;
    }
    log::Warn("Upload attempt failed",
              {{"file", filePath}, {"attempt", attempt}, {"error", lastError}});
    if (!waitUnlessCancelled(ctx, initialDelay_ * (1 << (attempt - 1)))) {
      log::Info("Upload cancelled during backoff",
                {{"file", filePath}, {"reason", CancelReason}, {"status", "cancelled"}});
      return;
    }
  }
  log::Err("Failed to upload file after multiple retries",
           {{"file", filePath}, {"error", lastError}, {"status", "failed"}});
  copyToQuarantine(filePath);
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
  const std::string_view trimmed = unicode::TrimSpace(content);
  return trimmed.empty() || trimmed == "\"\"" || trimmed == "[]" || trimmed == "{}" ||
         trimmed == "null";
}

std::string quarantineFileName(std::string_view baseName, const std::tm &localTime) {
  const std::size_t dot = baseName.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? baseName : baseName.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : baseName.substr(dot);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &localTime);
  std::string name(stem);
  name += '_';
  name += stamp;
  name += extension;
  return name;
}

void Uploader::copyToQuarantine(const std::string &filePath) const {
  if (quarantineDir_.empty()) {
    log::Info("Quarantine disabled, keeping failed file in original directory",
              {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  if (const Status created = EnsureDir(quarantineDir_); !created) {
    log::Err("Failed to create quarantine directory",
             {{"dir", quarantineDir_}, {"error", created.error()}});
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  ::localtime_r(&now, &localTime);
  const std::string dest =
      paths::Join(quarantineDir_, quarantineFileName(paths::BaseName(filePath), localTime));
  if (const Status copied = CopyFile(filePath, dest); !copied) {
    log::Err("Failed to copy file to quarantine",
             {{"file", filePath}, {"dest", dest}, {"error", copied.error()}});
    return;
  }
  log::Info("Copied failed file to quarantine",
            {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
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
  const std::vector<http::Header> headers = {
      {"Content-Type", std::string(contentType)},
      {"Authorization", "Bearer " + std::string(apiKey)},
  };
  TRY_ASSIGN(http::Response response, client_.Put(std::move(ctx), targetUrl, headers, body));
  if (response.status < 200 || response.status > 299) {
    return fail(NewHTTPError(response.status, std::move(response.body)));
  }
  log::Info("File sent successfully", {{"url", targetUrl}, {"http_status", response.status}});
  return {};
}

Result<std::string> buildJSONBody(const std::string &filePath) {
  TRY_ASSIGN(const std::string content, fs::ReadFile(filePath));
  const std::string prefix = "invalid JSON in " + std::string(paths::BaseName(filePath)) + ": ";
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
  const std::string incidentId = parsePdfFilename(filePath);
  const std::string delimiter = "--" + std::string(boundary);

  std::string body;
  body.reserve(content.size() + incidentId.size() + 4 * boundary.size() + 256);
  body += delimiter;
  body += "\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n";
  body += incidentId;
  body += "\r\n";
  body += delimiter;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  body += escapeFormFilename(paths::BaseName(filePath));
  body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n";
  body += delimiter;
  body += "--\r\n";
  return MultipartBody{std::move(body), "multipart/form-data; boundary=" + std::string(boundary)};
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
