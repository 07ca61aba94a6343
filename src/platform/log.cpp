#include "platform/log.hpp"

#include "platform/unicode.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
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
  return "INFO";
}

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

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) {
    return;
  }
  const std::string line = FormatRecord(std::chrono::system_clock::now(), level, message, attrs);
  const std::lock_guard lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::string_view rest = line;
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

void Logger::SetSinkForTesting(std::function<void(std::string_view)> sink) {
  const std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

Logger &Default() {
  static Logger logger(STDOUT_FILENO);
  return logger;
}

} // namespace orvex::log
