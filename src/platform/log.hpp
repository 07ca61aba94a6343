// The process-wide structured logger: one key=value line per record on standard output.
#pragma once

#include "platform/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace orvex::testing {
struct LoggerAccess;
}

namespace orvex::log {

enum class Level { Debug, Info, Warn, Error };

// One attribute; integers and errors become their text when the attribute is made.
struct Attr {
  Attr(std::string_view key, std::string_view value) : key(key), value(value) {}
  Attr(std::string_view key, const char *value) : key(key), value(value) {}
  Attr(std::string_view key, const std::string &value) : key(key), value(value) {}
  Attr(std::string_view key, std::int64_t value) : key(key), value(std::to_string(value)) {}
  Attr(std::string_view key, int value) : key(key), value(std::to_string(value)) {}
  Attr(std::string_view key, const Error &error) : key(key), value(error.message()) {}

  std::string key;
  std::string value;
};

// Formats one record as a line (with its line end).
std::string FormatRecord(std::chrono::system_clock::time_point time, Level level,
                         std::string_view message, std::initializer_list<Attr> attrs);

// Writes whole lines to a file descriptor; records below INFO are dropped.
// Safe to call from any thread: each line is written under a lock, unbuffered.
class Logger {
public:
  // When systemd connected `fd` to the journal, each line starts with the syslog priority
  // prefix that journald reads and strips ("<3>" for ERROR). `journalStream` is the value of
  // $JOURNAL_STREAM, "<device>:<inode>" of the journal's stream in decimal; it is compared with
  // `fd` once, here. The first form reads it from the environment.
  explicit Logger(int fd = 1);
  Logger(int fd, const char *journalStream);

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});

private:
  friend struct testing::LoggerAccess; // tests take the finished lines instead of the descriptor
  int fd_;
  bool journal_;
  std::mutex mu_; // serialises writes so lines never interleave; guards sink_
  std::function<void(std::string_view)> sink_;
};

// The one logger of the process, created on first use.
Logger &Default();

inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) {
  Default().Log(Level::Debug, m, a);
}
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
  Default().Log(Level::Info, m, a);
}
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) {
  Default().Log(Level::Warn, m, a);
}
inline void Err(std::string_view m, std::initializer_list<Attr> a = {}) {
  Default().Log(Level::Error, m, a);
}

} // namespace orvex::log
