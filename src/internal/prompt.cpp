/*
 * Reads operator input through one buffer and turns each answer into a field value. PromptField
 * writes the question, takes a line from the LineReader and hands it to AnswerField, which decides
 * between the new text, the current value and an empty one. ReadLine and ReadAll share the buffer
 * positions, so either can carry on where the other stopped.
 */
#include "internal/prompt.hpp"

#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"

#include <optional>
#include <unistd.h>

namespace orvex {

LineReader::Line LineReader::ReadLine() {
  Line line;
  for (;;) {
    // Bytes from start_ up to end_ are read but not yet handed out. A 5000-byte line starting in
    // an empty buffer takes at least two fills, its pieces joined in line.text.
    if (start_ < end_) {
      const std::string_view available(buffer_ + start_, end_ - start_);
      const auto newline = available.find('\n');
      if (newline != std::string_view::npos) {
        line.text.append(available.substr(0, newline + 1));
        start_ += newline + 1;
        return line;
      }
      line.text.append(available);
      start_ = end_ = 0;
    }
    const auto n = fs::ReadSome(fd_, buffer_, sizeof buffer_, "standard input");
    // A read error ends the line just as the end of input does; text gathered so far is still
    // returned.
    if (!n || *n == 0) {
      line.ended = true;
      return line;
    }
    start_ = 0;
    end_ = *n;
  }
}

Result<std::string> LineReader::ReadAll(std::size_t limit, std::string_view name) {
  // Bytes that an earlier ReadLine fetched beyond its line come first, or they would be lost.
  std::string all(buffer_ + start_, end_ - start_);
  start_ = end_ = 0;
  for (;;) {
    // Checked before each read, so exactly `limit` bytes pass and `all` never outgrows the limit
    // by more than one buffer.
    if (all.size() > limit) {
      return fail("read " + std::string(name) + ": more than " + std::to_string(limit) + " bytes");
    }
    TRY_ASSIGN(const std::size_t n, fs::ReadSome(fd_, buffer_, sizeof buffer_, std::string(name)));
    if (n == 0) {
      return all;
    }
    all.append(buffer_, n);
  }
}

LineReader &stdinReader() {
  // Built on the first call and then shared: a second reader on the same descriptor would miss
  // what this one has buffered.
  static LineReader reader(STDIN_FILENO);
  return reader;
}

std::string AnswerField(std::string_view answer, const std::string &current, FieldKind kind) {
  const std::string_view trimmed = unicode::TrimSpace(answer);
  if (trimmed.empty()) {
    return current;
  }
  // For the other kinds "-" is an ordinary answer and is returned as typed.
  if (kind == FieldKind::Optional && trimmed == "-") {
    return "";
  }
  return std::string(trimmed);
}

std::string PromptField(std::string_view label, const std::string &current, FieldKind kind,
                        LineReader &reader, int outFd) {
  std::string prompt(label);
  if (current.empty()) {
    prompt += ": ";
  } else if (kind == FieldKind::Optional) {
    prompt += " [" + current + "] (- to clear): ";
  } else {
    const std::string shown = kind == FieldKind::Secret ? std::string("********")
                              : kind == FieldKind::Url  ? url::Redacted(current)
                                                        : current;
    prompt += " [" + shown + "]: ";
  }
  LineReader::Line line;
  // Declared outside the block because echoOff is gone by the time the line end is written.
  bool hidden = false;
  {
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    std::optional<EchoOff> echoOff;
    if (kind == FieldKind::Secret) {
      hidden = echoOff.emplace(reader.fd()).active();
    }
    WriteOut(prompt, outFd);
    line = reader.ReadLine();
  }
  // A last line without a line feed, such as "abc" before the end of input, still counts as an
  // answer.
  const bool nothingRead = line.ended && line.text.empty();
  if (hidden || nothingRead) {
    // The next output starts on a new line after an Enter that was not echoed, or after
    // the end of input.
    WriteOut("\n", outFd);
  }
  if (nothingRead) {
    return current;
  }
  return AnswerField(line.text, current, kind);
}

} // namespace orvex
