// Captures the process logger's lines for the life of the object.
#pragma once

#include "platform/log.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// What a test may do to a logger that the program never does.
struct LoggerAccess {
  // Each finished line goes to `sink` instead of the descriptor; null: back to the descriptor.
  static void SetSink(log::Logger &logger, std::function<void(std::string_view)> sink) {
    const std::lock_guard lock(logger.mu_);
    logger.sink_ = std::move(sink);
  }
};

class LogLines {
public:
  LogLines() {
    LoggerAccess::SetSink(log::Default(), [this](std::string_view line) {
      const std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { LoggerAccess::SetSink(log::Default(), nullptr); }
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }

private:
  mutable std::mutex mu_; // guards lines_; the sink runs on the logging threads
  std::vector<std::string> lines_;
};

} // namespace orvex::testing
