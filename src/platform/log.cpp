#include "platform/log.hpp"

#include "platform/unicode.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::log {
namespace {

const char *levelName(Level level) {
  switch (level) {
  case Level::Debug:
    return "DEBUG";
  case Level::Info:
    return "INFO";
  case Level::Warn:
    return "WARN";
  case Level::Error:
    return "ERROR";
  }
  // A value outside the enumerators, possible through a cast, counts as INFO; journalPrefix falls
  // back to the same level.
  return "INFO";
}

// The syslog priority of each level, as journald reads it from the start of a line.
const char *journalPrefix(Level level) {
  switch (level) {
  case Level::Debug:
    return "<7>";
  case Level::Info:
    return "<6>";
  case Level::Warn:
    return "<4>";
  case Level::Error:
    return "<3>";
  }
  return "<6>";
}

// A whole decimal number and nothing else; false for a sign, a blank or an empty text.
bool parseDecimal(std::string_view text, unsigned long long &value) {
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that is not a digit, so "12x" leaves stop short of end
  // and is refused. A number too large for the type sets error.
  return !text.empty() && error == std::errc() && stop == end;
}

// Whether `journalStream` names the file that `fd` refers to; false for a null or malformed
// value.
bool isJournalStream(int fd, const char *journalStream) {
  if (journalStream == nullptr) {
    return false;
  }
  const std::string_view text(journalStream);
  const std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The colon is tested first because npos + 1 wraps to 0, which would parse the whole text as the
  // inode. "8:1234" gives device 8 and inode 1234; "8:" and "8:1:2" fail in the second parse.
  if (colon == std::string_view::npos || !parseDecimal(text.substr(0, colon), device) ||
      !parseDecimal(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return false;
  }
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

// An empty value is quoted so that it stays visible; a space, an equals sign or a quote would blur
// where the value ends. The loop relies on DecodeAt to move pos forward, as does the one in
// appendQuoted.
bool needsQuoting(std::string_view value) {
  if (value.empty()) {
    return true;
  }
  std::size_t pos = 0;
  while (pos < value.size()) {
    bool valid = true;
    const char32_t c = unicode::DecodeAt(value, pos, valid);
    if (!valid || c == ' ' || c == '=' || c == '"' || unicode::IsSpace(c) || !unicode::IsPrint(c)) {
      return true;
    }
  }
  return false;
}

// `digits` is a minimum width filled with zeros: 7 with two digits gives "07". The longest use
// here, a two-character prefix and eight digits, needs 11 bytes with the NUL.
void appendHex(std::string &out, const char *prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

void appendQuoted(std::string &out, std::string_view value) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t begin = pos;
    bool valid = true;
    const char32_t c = unicode::DecodeAt(value, pos, valid);
    if (!valid) {
      // A byte that does not decode is written by its own value, so the output shows exactly what
      // was there.
      appendHex(out, "\\x", static_cast<unsigned char>(value[begin]), 2);
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\a':
      out += "\\a";
      continue;
    case '\b':
      out += "\\b";
      continue;
    case '\f':
      out += "\\f";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\v':
      out += "\\v";
      continue;
    default:
      break;
    }
    // Printable text keeps its original bytes. For the rest the size of the code picks the form:
    // 0x1b gives \x1b, while codes from 0x80 take four digits and those from 0x10000 eight.
    if (unicode::IsPrint(c)) {
      out.append(value.substr(begin, pos - begin));
    } else if (c < 0x80) {
      appendHex(out, "\\x", static_cast<unsigned>(c), 2);
    } else if (c < 0x10000) {
      appendHex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      appendHex(out, "\\U", static_cast<unsigned>(c), 8);
    }
  }
  out.push_back('"');
}

void appendValue(std::string &out, std::string_view value) {
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

void appendTime(std::string &out, std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(since).count() - (since.count() < 0 ? 1 : 0);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() -
                      static_cast<long long>(seconds) * 1000;
  std::tm local{};
  // Log formats before it takes the lock, so several threads can be here at once; localtime_r
  // fills this call's own tm instead of a shared one.
  localtime_r(&seconds, &local);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  out += buffer;
  std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(millis));
  out += buffer;
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is printed separately, so the division works on the magnitude: -12600 gives 12600 /
  // 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  out += buffer;
}

} // namespace

std::string FormatRecord(std::chrono::system_clock::time_point time, Level level,
                         std::string_view message, std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  appendTime(line, time);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendValue(line, message);
  for (const Attr &attr : attrs) {
    line.push_back(' ');
    line += attr.key;
    line.push_back('=');
    appendValue(line, attr.value);
  }
  line.push_back('\n');
  return line;
}

// A program started from a service's shell inherits the variable with its output elsewhere;
// comparing it with the descriptor keeps a terminal or a pipe free of prefixes.
Logger::Logger(int fd) : Logger(fd, std::getenv("JOURNAL_STREAM")) {}

Logger::Logger(int fd, const char *journalStream)
    : fd_(fd), journal_(isJournalStream(fd, journalStream)) {}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  // Relies on the enumerators of Level standing in rising order of severity.
  if (level < Level::Info) {
    return;
  }
  std::string line = journal_ ? journalPrefix(level) : "";
  line += FormatRecord(std::chrono::system_clock::now(), level, message, attrs);
  // The line is already complete, so threads wait for each other only during output. The sink runs
  // under this lock and must not call Log or SetSinkForTesting on the same logger, which would
  // lock mu_ twice.
  const std::lock_guard lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::string_view rest = line;
  // write may take only part of the line; the loop continues with the remainder, and an
  // interrupted call is repeated with nothing removed.
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // Nowhere left to report a failing log write.
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

Logger &Default() {
  static Logger logger(STDOUT_FILENO);
  return logger;
}

} // namespace orvex::log
