// One upload's body as the stand-in API takes it in, whatever the protocol brought it: the
// request's route and key are checked, then the body is digested piece by piece.
#pragma once

#include "multipart_stream.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::bench {

// What one finished request delivered.
struct ReceivedUpload {
  std::string key; // empty when the body names nothing or cannot be read
  std::string digest;
  std::uint64_t size = 0;
  std::string incidentId; // the form's incidentId field, for PDFs
  bool pdf = false;
};

// The incident id that the daemon derives from a PDF's file name.
std::string PdfIncidentId(std::string_view name);

class UploadBody {
public:
  // Refused (wrong method, path or key) bodies are read and dropped.
  UploadBody(std::string_view method, std::string_view path, std::string_view authorization,
             std::string_view contentType, std::string_view apiKey);

  bool refused() const { return kind_ == Kind::Refused; }
  void feed(std::string_view bytes);
  ReceivedUpload finish();

private:
  enum class Kind { Refused, Json, Pdf };
  Kind kind_;
  std::string json_;
  std::optional<std::string> boundary_;
  std::optional<MultipartStream> form_;
};

} // namespace orvex::bench
