// Captures the process logger's lines for the life of the object.
#pragma once

#include "platform/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

class LogLines {
public:
  LogLines() {
    log::Default().SetSinkForTesting([this](std::string_view line) {
      const std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::Default().SetSinkForTesting(nullptr); }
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
