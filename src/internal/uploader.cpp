/*
 * Turns files into upload request bodies and reads an HTTP answer into the Status that a job acts
 * on. An incident document is parsed, mapped and serialised again in memory, while a PDF is only
 * framed: its bytes are left for the caller to place between head and tail. The functions keep no
 * state between calls, so the caller carries the boundary from randomBoundary into multipartFrame.
 */
#include "internal/uploader.hpp"

#include "internal/http_error.hpp"
#include "internal/mapper.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

#include <utility>

namespace orvex {

std::vector<http::Header> requestHeaders(std::string_view contentType, std::string_view apiKey) {
  return {
      {"Content-Type", std::string(contentType)},
      {"Authorization", "Bearer " + std::string(apiKey)},
  };
}

Status interpretAnswer(const std::string &targetUrl, Result<http::Response> answer) {
  if (!answer) {
    if (answer.error().find<http::CertificateNotYetValid>() != nullptr) {
      // A Pi starts after a power cut with the time it had; the certificate is fine.
      return fail(Error::wrap("the system clock may be behind: ", std::move(answer).error()));
    }
    return fail(std::move(answer).error());
  }
  // Has to come before the range check: a 503 lies outside 200..299 as well and would otherwise
  // end as a final HTTPError instead of being retried.
  if (const auto reason = NotNowReason(answer->status, answer->fromProxy)) {
    return fail(
        NewNotNowError(answer->status, std::move(answer->body), answer->retryAfter, *reason));
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail(NewHTTPError(answer->status, std::move(answer->body)));
  }
  log::Info("File sent successfully", {{"url", targetUrl}, {"http_status", answer->status}});
  return {};
}

// Compares text without parsing it: " {}\n" counts as empty once trimmed, but "{ }" with a blank
// inside does not.
bool isEmptyJsonContent(std::string_view content) {
  const std::string_view trimmed = unicode::TrimSpace(content);
  return trimmed.empty() || trimmed == "\"\"" || trimmed == "[]" || trimmed == "{}" ||
         trimmed == "null";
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

// The 60 characters stay within the 70 that multipart allows a boundary.
Result<std::string> randomBoundary() {
  return fs::RandomHex(30);
}

// A bare quote would end the filename parameter early, and a bare line break would end the header
// line. So a"b.pdf is written as a\"b.pdf, and a line feed becomes %0A.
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
  // The leading line break belongs to the delimiter, not to the file, so the received content
  // keeps its exact bytes; the trailing "--" closes the form.
  frame.tail = "\r\n" + delimiter + "--\r\n";
  frame.contentType = "multipart/form-data; boundary=" + std::string(boundary);
  return frame;
}

// Cuts at the last dot, then at the last underscore, and turns hyphens into blanks:
// "/in/AB-12_3_scan.pdf" gives "AB 12_3". A name with neither mark is kept whole, and "_scan.pdf"
// gives an empty id.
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
