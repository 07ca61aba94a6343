// What one upload sends and how its answer is read: the two request bodies (the incident
// record, the PDF form), the request headers, and the rule that only a 2xx is success.
#pragma once

#include "internal/settings.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// The two headers of every upload request.
std::vector<http::Header> requestHeaders(std::string_view contentType, std::string_view apiKey);

// A request's outcome as the job sees it: a 2xx is success (logged as "File sent
// successfully"); 429, 502, 503 and 504, the credentials' 401, 403 and 407, and any refusal of
// the proxy's tunnel a NotNowError, retried like a transport failure; any other answer an
// HTTPError, final; a transport failure the client's error (prefixed with "the
// system clock may be behind: " when the server's certificate is not valid yet).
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

// 60 lower-case hexadecimal characters from 30 cryptographically random bytes.
Result<std::string> randomBoundary();

// The file name as written inside the filename="..." parameter of the form.
std::string escapeFormFilename(std::string_view name);

// The incident id that a PDF's file name carries (possibly empty).
std::string parsePdfFilename(std::string_view filePath);

} // namespace orvex
