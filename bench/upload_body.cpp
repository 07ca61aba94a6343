/*
 * Recognises an upload by its method, route and key, takes in its body piece by piece and reports
 * what arrived. The constructor fixes the kind, which decides whether feed() buffers JSON, passes
 * the bytes to the multipart parser or drops them. finish() belongs after the last piece, as it
 * parses the JSON or checks that the form is complete.
 */
#include "upload_body.hpp"

#include "digest.hpp"
#include "platform/json.hpp"

#include <algorithm>

namespace orvex::bench {
namespace {

constexpr std::size_t JsonLimit = 64 * 1024 * 1024;

// What identifies a JSON upload: a mapped record's incidentId, or a raw document's caseNumber.
std::string jsonKey(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->isObject()) {
    return {};
  }
  // incidentId wins when both are present; a value that is not a string is passed over like a
  // missing one.
  for (const char *name : {"incidentId", "caseNumber"}) {
    const auto found = parsed->asObject().find(name);
    if (found != parsed->asObject().end() && found->second.isString()) {
      return found->second.asString();
    }
  }
  return {};
}

} // namespace

std::string PdfIncidentId(std::string_view name) {
  // "AB-12_scan.pdf" loses its extension, then everything from the last underscore, and "AB-12"
  // becomes "AB 12". A name without a dot or underscore is kept whole up to the replacement.
  std::string_view stem = name.substr(0, name.rfind('.'));
  if (const auto underscore = stem.rfind('_'); underscore != std::string_view::npos) {
    stem = stem.substr(0, underscore);
  }
  std::string id(stem);
  std::replace(id.begin(), id.end(), '-', ' ');
  return id;
}

UploadBody::UploadBody(std::string_view method, std::string_view path,
                       std::string_view authorization, std::string_view contentType,
                       std::string_view apiKey) {
  const bool authorized = method == "PUT" && authorization == "Bearer " + std::string(apiKey);
  if (authorized && path == "/api/incident/generic") {
    kind_ = Kind::Json;
  } else if (authorized && path == "/api/incident/pdf") {
    kind_ = Kind::Pdf;
    boundary_ = BoundaryOf(contentType);
    // The form is made even without a boundary, because feed() and finish() dereference it for
    // this kind; finish() then clears the key.
    form_.emplace(boundary_.value_or(""));
  } else {
    kind_ = Kind::Refused;
  }
}

void UploadBody::feed(std::string_view bytes) {
  if (kind_ == Kind::Json && json_.size() + bytes.size() <= JsonLimit) {
    json_.append(bytes);
  } else if (kind_ == Kind::Pdf) {
    form_->feed(bytes);
  }
}

ReceivedUpload UploadBody::finish() {
  ReceivedUpload upload;
  if (kind_ == Kind::Json) {
    upload.key = json_.size() <= JsonLimit ? jsonKey(json_) : std::string();
    upload.digest = Sha256::of(json_);
    upload.size = json_.size();
  } else if (kind_ == Kind::Pdf) {
    upload.pdf = true;
    // When a field name occurs twice, the later part overwrites the earlier.
    for (const auto &part : form_->parts()) {
      if (part.name == "file") {
        upload.key = part.filename;
        upload.digest = part.digest;
        upload.size = part.size;
      } else if (part.name == "incidentId") {
        upload.incidentId = part.head;
      }
    }
    if (!boundary_ || !form_->complete()) {
      upload.key.clear(); // a malformed form
    }
  }
  return upload;
}

} // namespace orvex::bench
