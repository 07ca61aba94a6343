/*
 * Gathers the figures of one benchmark run and prints them as a table for people, followed by a
 * single RESULT line of key=value pairs. Server counts, quarantined files and the program's own
 * output all end up in one list, kept in the order they were added, and the verdict looks its
 * figures up there by key. Everything therefore has to be added before print() is called. Messages
 * from the output are also grouped and counted, to show what went wrong most often.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

namespace orvex::bench {
namespace {

// The value of `key=` in a log line: a quoted text with its escapes undone, or a bare word.
std::string attribute(std::string_view line, std::string_view key) {
  // The leading space keeps a key from matching the tail of a longer one, so "level" is not found
  // in "loglevel=". It also means that a key at the very start of the line is not found.
  std::string pattern = " ";
  pattern += key;
  pattern += '=';
  const auto at = line.find(pattern);
  if (at == std::string_view::npos) {
    return {};
  }
  std::string_view rest = line.substr(at + pattern.size());
  std::string value;
  if (!rest.starts_with('"')) {
    return std::string(rest.substr(0, rest.find(' ')));
  }
  // Starts after the opening quote. A backslash is dropped and the character after it taken as it
  // stands, so an escaped quote becomes part of the value and does not end it.
  for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      ++i;
    }
    value += rest[i];
  }
  return value;
}

// A message with the work directory and every number replaced, so that the same failure for
// different files and ports counts as one.
std::string generalize(std::string text, const std::string &work) {
  for (std::size_t at; !work.empty() && (at = text.find(work)) != std::string::npos;) {
    text.replace(at, work.size(), "$WORK");
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      // A run of digits leaves a single '#', whatever its length: "port 80" and "port 8080" both
      // become "port #".
      out += text[i];
    } else if (out.empty() || out.back() != '#') {
      out += '#';
    }
  }
  return out;
}

std::string oneWord(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

} // namespace

Report::Report(std::string mode, std::string subject, std::string scheme)
    : mode_(std::move(mode)), subject_(std::move(subject)), scheme_(std::move(scheme)) {}

void Report::add(const std::string &key, double value, const std::string &label,
                 const std::string &unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  addText(key, text, label, unit);
}

void Report::addText(const std::string &key, const std::string &value, const std::string &label,
                     const std::string &unit) {
  figures_.push_back({key, value, label, unit});
}

// An unknown key gives an empty text, and if a key was added twice the first one counts.
std::string Report::value(const std::string &key) const {
  for (const Figure &figure : figures_) {
    if (figure.key == key) {
      return figure.value;
    }
  }
  return {};
}

// passed() looks some of these keys up by name. One renamed only here would read as absent, which
// passed() accepts for the counts it wants at zero.
void Report::serverFigures(const ServerFigures &figures, std::size_t expected) {
  add("expected", expected, "uploads expected");
  add("delivered", figures.delivered, "arrived intact, counted once");
  add("duplicates", figures.duplicates, "arrived more than once");
  add("corrupted", figures.corrupted, "arrived with wrong bytes or fields");
  add("unexpected", figures.unexpected, "unknown or unreadable uploads");
  add("incomplete", figures.incomplete, "requests abandoned before their body ended");
  add("refused", figures.refused, "requests with a wrong method, path or key");
  add("requests", figures.requests, "requests received");
  add("accepted", figures.accepted, "TCP connections accepted");
  add("connections_peak", figures.peakConnections, "connections open at once (peak)");
  add("http2_connections", figures.http2, "connections that spoke HTTP/2");
  add("in_flight_peak", figures.peakInFlight, "requests in flight at once (peak)");
}

void Report::quarantine(const std::string &directory, bool counts) {
  // Without counting, no figure is added at all, so the report does not claim an empty quarantine.
  if (!counts) {
    return;
  }
  long files = 0;
  std::error_code error;
  // With the error code, a directory that cannot be opened yields no entries and counts as 0
  // files. Subdirectories are neither counted nor entered.
  for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
    files += entry.is_regular_file();
  }
  add("quarantined", files, "files in quarantine");
}

void Report::logSummary(const std::string &output, bool node, const std::string &work) {
  std::map<std::string, long> counts;
  long attemptsFailed = 0;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::string message;
    if (node) {
      if (line.starts_with("uploaded ") || line == "ready") {
        continue;
      }
      if (line.starts_with("saw ")) {
        // The number starts after the four characters of "saw ", and strtol stops at the first
        // character that is not a digit.
        add("files_seen", std::strtol(line.c_str() + 4, nullptr, 10),
            "files its watcher reported (missed events lose files)");
        continue;
      }
      message = line;
      // The comparison adds 1 or 0. A failed attempt is also kept as a message, so it shows up in
      // both places.
      attemptsFailed += line.starts_with("attempt failed");
    } else {
      const std::string level = attribute(line, "level");
      if (level.empty() && !line.empty()) {
        message = line; // not a log record: a crash, a sanitizer report
      } else if (level == "WARN" || level == "ERROR") {
        const std::string text = attribute(line, "msg");
        attemptsFailed += text == "Upload attempt failed";
        message = level + " " + text;
        // With an error attribute the message reads like "WARN Upload attempt failed: timeout";
        // without one it ends after the msg text.
        if (const std::string error = attribute(line, "error"); !error.empty()) {
          message += ": " + error;
        }
      } else {
        continue;
      }
    }
    // Generalized before it is cut: a cut through the work directory would keep it from being
    // recognized, and numbers of different lengths would move the cut and split equal failures.
    message = generalize(message, work);
    if (message.size() > 200) {
      message.resize(200);
    }
    ++counts[message];
  }
  add("attempts_failed", attemptsFailed, "failed upload attempts (from the program's output)");
  for (const auto &[message, count] : counts) {
    // The count goes first in the pair so that the sort below orders by frequency; equal counts
    // fall back to the text, in descending order.
    messages_.emplace_back(count, message);
  }
  std::sort(messages_.begin(), messages_.end(), std::greater<>());
}

bool Report::passed() const {
  const auto zero = [&](const char *key) {
    const std::string text = value(key);
    return text.empty() || text == "0";
  };
  return value("complete") == "1" && zero("duplicates") && zero("corrupted") &&
         zero("unexpected") && zero("refused") && zero("quarantined");
}

void Report::print() const {
  std::printf("%s, %s over %s\n", mode_.c_str(), subject_.c_str(), scheme_.c_str());
  for (const Figure &figure : figures_) {
    std::printf("  %-56s %s%s%s\n", figure.label.c_str(), figure.value.c_str(),
                figure.unit.empty() ? "" : " ", figure.unit.c_str());
  }
  if (!messages_.empty()) {
    std::printf("  what it printed besides successes (most frequent first):\n");
    for (std::size_t i = 0; i < messages_.size() && i < 8; ++i) {
      std::printf("    %7ld x %s\n", messages_[i].first, messages_[i].second.c_str());
    }
  }
  for (const std::string &note : notes_) {
    std::printf("  note: %s\n", note.c_str());
  }
  std::printf("  %s\n", passed() ? "PASS: every file arrived once and intact"
                                 : "FAIL: see the figures above");
  std::string line = "RESULT mode=" + mode_ + " subject=" + subject_ + " scheme=" + scheme_;
  for (const Figure &figure : figures_) {
    // Spaces inside a value become underscores, so that the line can be split at its spaces.
    // Labels and units are left out.
    line += " " + figure.key + "=" + oneWord(figure.value);
  }
  line += passed() ? " passed=1" : " passed=0";
  std::printf("%s\n", line.c_str());
  // Output to a pipe or file is normally buffered in full, so the flush hands the result over
  // before print() returns.
  std::fflush(stdout);
}

} // namespace orvex::bench
