// Questions to the operator: lines read from standard input and one prompt per field.
#pragma once

#include "platform/error.hpp"
#include "platform/terminal.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

// Buffered line reader over a file descriptor. One instance serves standard input for the
// life of the process, so lines piped ahead of the questions are consumed in order.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next line feed; a longer line than the buffer is read whole.
  // `ended` reports that the end of input (or a read error) stopped the read.
  struct Line {
    std::string text;
    bool ended = false;
  };
  Line ReadLine();

  // Reads to the end of input. Fails on a read error and once more than `limit` bytes came,
  // with `name` in the message.
  Result<std::string> ReadAll(std::size_t limit, std::string_view name);

  int fd() const { return fd_; }

private:
  int fd_;
  char buffer_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The process-wide reader on standard input.
LineReader &stdinReader();

// Secret shows a fixed mask instead of the stored value; Url shows it with any password masked.
enum class FieldKind { Required, Optional, Secret, Url };

// The value an answer gives a field: white space trimmed from both ends; an empty answer keeps
// `current` and "-" clears an optional field.
std::string AnswerField(std::string_view answer, const std::string &current, FieldKind kind);

// Asks one question; Enter keeps `current`, "-" clears an optional field. Never fails. A
// secret typed on a terminal is not echoed; a line end follows it instead.
std::string PromptField(std::string_view label, const std::string &current, FieldKind kind,
                        LineReader &reader = stdinReader(), int outFd = 1);

} // namespace orvex
