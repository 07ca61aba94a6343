// The process logger's lines, captured and taken apart into level, message and attributes.
#pragma once

#include "support/log_lines.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::testing {

using Attrs = std::vector<std::pair<std::string, std::string>>;

// One written log line taken apart again (the time is dropped).
struct Record {
  std::string level;
  std::string msg;
  Attrs attrs;

  std::string attr(std::string_view key) const {
    for (const auto &[k, v] : attrs) {
      if (k == key) {
        return v;
      }
    }
    // A visible placeholder, so that a missing attribute differs from one with an empty value when
    // a comparison fails.
    return "<absent>";
  }
};

// Walks the line pair by pair: level=INFO msg="a b" n=3 gives level INFO, message a b and the
// attribute n with value 3. It expects well-formed input, with an equals sign after each key and
// each opening quote closed.
inline Record parseLine(std::string_view line) {
  Record record;
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] != '\n') {
    const std::size_t equals = line.find('=', pos);
    std::string key(line.substr(pos, equals - pos));
    pos = equals + 1;
    std::string value;
    if (line[pos] == '"') {
      for (++pos; line[pos] != '"'; ++pos) {
        // An escape is consumed as two characters here, so an escaped quote does not end the
        // value.
        if (line[pos] == '\\') {
          ++pos;
          switch (line[pos]) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          default:
            // Covers \" and \\, which stand for the second character itself.
            value += line[pos];
          }
        } else {
          value += line[pos];
        }
      }
      ++pos;
    } else {
      // Without a space or newline ahead, end is npos: substr then takes the rest, and pos ends
      // the outer loop.
      const std::size_t end = line.find_first_of(" \n", pos);
      value = std::string(line.substr(pos, end - pos));
      pos = end;
    }
    if (pos < line.size() && line[pos] == ' ') {
      ++pos;
    }
    if (key == "level") {
      record.level = value;
    } else if (key == "msg") {
      record.msg = value;
    } else if (key != "time") {
      // Attributes keep their order in the line, and repeated keys are all kept; attr() returns
      // the first.
      record.attrs.emplace_back(std::move(key), std::move(value));
    }
  }
  return record;
}

// Captures the process logger's lines for the lifetime of the object.
class LogCapture {
public:
  std::vector<std::string> lines() const { return lines_.Lines(); }
  std::vector<Record> records() const {
    std::vector<Record> records;
    // Parses everything captured so far afresh on each call, so a later call can return more
    // records.
    for (const auto &line : lines()) {
      records.push_back(parseLine(line));
    }
    return records;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> messages;
    for (const auto &record : records()) {
      messages.push_back(record.msg);
    }
    return messages;
  }
  bool contains(std::string_view message) const {
    for (const auto &record : records()) {
      // The whole message must match, not just a part of it.
      if (record.msg == message) {
        return true;
      }
    }
    return false;
  }

private:
  LogLines lines_;
};

} // namespace orvex::testing
