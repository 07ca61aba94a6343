// A multipart/form-data reader that takes the body in pieces and keeps only a digest of each
// part, so a form of any size costs the server no memory.
#pragma once

#include "digest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::bench {

// The boundary parameter of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> BoundaryOf(std::string_view contentType);

class MultipartStream {
public:
  struct Part {
    std::string name;
    std::string filename;
    std::string head; // the first bytes of the content, for short text fields
    std::string digest;
    std::uint64_t size = 0;
  };

  explicit MultipartStream(std::string_view boundary);

  // Takes the next piece of the body. False once the body is malformed.
  bool feed(std::string_view bytes);
  // True when the closing delimiter was seen and nothing went wrong.
  bool complete() const { return state_ == State::Done; }
  const std::vector<Part> &parts() const { return parts_; }

private:
  enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Broken };

  bool step();
  void beginPart(std::string_view headers);
  void addContent(std::string_view bytes);
  void endPart();

  std::string delimiter_; // CR LF "--" boundary
  std::string pending_;   // received but not yet consumed
  State state_ = State::Preamble;
  std::vector<Part> parts_;
  std::optional<Sha256> digest_;
};

} // namespace orvex::bench
