#include "internal/helper.hpp"

#include "internal/fs.hpp"
#include "internal/terminal.hpp"
#include "internal/unicode.hpp"
#include "internal/url.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {

Status EnsureDir(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return {};
    }
    return failErrno("mkdir " + path, ENOTDIR);
  }
  // Create the parents first; a trailing "/" or repeated "/" only shortens the walk.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') {
    --slash;
  }
  if (slash != std::string::npos && slash > 0) {
    TRY(EnsureDir(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int code = errno;
    // Lost a race with another creator, or the path ends in "/." and so on: fine if a directory.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return {};
    }
    return failErrno("mkdir " + path, code);
  }
  return {};
}

} // namespace orvex

namespace orvex {

LineReader::Line LineReader::ReadLine() {
  Line line;
  for (;;) {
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
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      line.ended = true;
      return line;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

LineReader &stdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

void WriteOut(std::string_view text, int fd) {
  (void)fs::WriteAll(fd, text, "standard output"); // nowhere to report a broken terminal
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
  const bool nothingRead = line.ended && line.text.empty();
  if (hidden || nothingRead) {
    // The next output starts on a new line after an Enter that was not echoed, or after
    // the end of input.
    WriteOut("\n", outFd);
  }
  if (nothingRead) {
    return current;
  }
  const std::string_view answer = unicode::TrimSpace(line.text);
  if (answer.empty()) {
    return current;
  }
  if (kind == FieldKind::Optional && answer == "-") {
    return "";
  }
  return std::string(answer);
}

} // namespace orvex
