/*
 * Parses a multipart/form-data body in pieces of whatever size they arrive, keeping a digest, the
 * size and a short head of each part instead of its content. BoundaryOf() gets the boundary from
 * the Content-Type, and feed() appends bytes to a pending buffer and runs a state machine over it
 * until more input is needed. The states lead from the preamble to a delimiter, then through
 * headers and content back to a delimiter, until the closing one ends the form. An error in the
 * framing is final.
 */
#include "multipart_stream.hpp"

#include <algorithm>
#include <cctype>

namespace orvex::bench {
namespace {

// How much of each part's content is kept as text; small form fields are read from there.
constexpr std::size_t kHeadLimit = 256;
constexpr std::size_t kHeadersLimit = 16 * 1024;

// The form of std::equal with both ends also compares lengths, so a mere prefix does not match.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The value of `key="..."` in a Content-Disposition line, with \" and \\ undone.
std::string parameter(std::string_view line, std::string_view key) {
  std::string pattern(key);
  pattern += "=\"";
  std::size_t at = 0;
  while ((at = line.find(pattern, at)) != std::string_view::npos) {
    // A whole parameter name, not the tail of a longer one ("filename" holds "name").
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
      break;
    }
    at += pattern.size();
  }
  if (at == std::string_view::npos) {
    return {};
  }
  std::string value;
  // A value without a closing quote runs to the end of the line.
  for (std::size_t i = at + pattern.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
    }
    value += line[i];
  }
  return value;
}

} // namespace

// Takes the boundary with or without quotes: multipart/form-data; boundary="abc" gives abc. The
// media type is compared without regard to case, while "boundary=" must be in lower case. An empty
// boundary counts as none.
std::optional<std::string> BoundaryOf(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  if (!equalsIgnoringCase(contentType.substr(0, semicolon), "multipart/form-data") ||
      semicolon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto at = contentType.find("boundary=", semicolon);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view boundary = contentType.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) {
    return std::nullopt;
  }
  return std::string(boundary);
}

MultipartStream::MultipartStream(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)), pending_("\r\n") {
  // The first delimiter has no line end before it; the one put in front makes every delimiter
  // look the same.
}

bool MultipartStream::feed(std::string_view bytes) {
  if (state_ == State::Broken) {
    return false;
  }
  if (state_ == State::Done) {
    return true; // the epilogue is ignored
  }
  pending_.append(bytes);
  while (step()) {
  }
  return state_ != State::Broken;
}

// Consumes what it can of pending_; false when it needs more bytes (or is finished).
bool MultipartStream::step() {
  switch (state_) {
  case State::Preamble: {
    const auto at = pending_.find(delimiter_);
    if (at == std::string::npos) {
      // Keeps only the tail, where a delimiter may have begun, so a long preamble does not pile up
      // in memory.
      pending_.erase(0, pending_.size() - std::min(pending_.size(), delimiter_.size()));
      return false;
    }
    pending_.erase(0, at + delimiter_.size());
    state_ = State::AfterDelimiter;
    return true;
  }
  case State::AfterDelimiter:
    // Two bytes decide what follows: "--" closes the form and a line end starts another part. With
    // just one of them, wait for more.
    if (pending_.size() < 2) {
      return false;
    }
    if (pending_.starts_with("--")) {
      state_ = State::Done;
      pending_.clear();
      return false;
    }
    if (!pending_.starts_with("\r\n")) {
      state_ = State::Broken;
      return false;
    }
    pending_.erase(0, 2);
    state_ = State::Headers;
    return true;
  case State::Headers: {
    const auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (pending_.size() > kHeadersLimit) {
        state_ = State::Broken;
      }
      return false;
    }
    // The headers are a view into pending_, so they must be used before the erase below.
    beginPart(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end + 4);
    state_ = State::Content;
    return true;
  }
  case State::Content: {
    const auto at = pending_.find(delimiter_);
    if (at == std::string::npos) {
      // Keep a tail that could be the start of a delimiter split across two pieces.
      const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
      // With a delimiter of 10 bytes and 100 pending, 91 are passed on and 9 wait for the next
      // piece.
      addContent(std::string_view(pending_).substr(0, pending_.size() - keep));
      pending_.erase(0, pending_.size() - keep);
      return false;
    }
    addContent(std::string_view(pending_).substr(0, at));
    endPart();
    pending_.erase(0, at + delimiter_.size());
    state_ = State::AfterDelimiter;
    return true;
  }
  case State::Done:
  case State::Broken:
    return false;
  }
  return false;
}

// Starts a part from its header block, which comes without the final line end. Without a
// Content-Disposition line the part is still added, so that its content has somewhere to go.
void MultipartStream::beginPart(std::string_view headers) {
  Part part;
  std::size_t start = 0;
  while (start <= headers.size()) {
    auto end = headers.find("\r\n", start);
    if (end == std::string_view::npos) {
      end = headers.size();
    }
    const std::string_view line = headers.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        equalsIgnoringCase(line.substr(0, colon), "Content-Disposition")) {
      part.name = parameter(line, "name");
      part.filename = parameter(line, "filename");
    }
    start = end + 2;
  }
  parts_.push_back(std::move(part));
  // A fresh digest for each part; addContent() and endPart() rely on it being there.
  digest_.emplace();
}

void MultipartStream::addContent(std::string_view bytes) {
  Part &part = parts_.back();
  part.size += bytes.size();
  // Only the head is capped, while size and digest cover all the content. With 200 bytes kept and
  // 100 arriving, 56 more are added.
  if (part.head.size() < kHeadLimit) {
    part.head.append(bytes.substr(0, kHeadLimit - part.head.size()));
  }
  digest_->update(bytes);
}

// Runs only when the delimiter after the content was found, so a part that was cut off never gets
// its digest set.
void MultipartStream::endPart() {
  parts_.back().digest = digest_->hex();
  digest_.reset();
}

} // namespace orvex::bench
