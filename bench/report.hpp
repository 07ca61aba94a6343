// The figures of one run: printed for people, and as one RESULT line of key=value pairs that
// bench/run turns into its tables.
#pragma once

#include "load_server.hpp"

#include <concepts>
#include <string>
#include <vector>

namespace orvex::bench {

class Report {
public:
  Report(std::string mode, std::string subject, std::string scheme);

  void add(const std::string &key, double value, const std::string &label,
           const std::string &unit = "");
  template <std::integral T>
  void add(const std::string &key, T value, const std::string &label,
           const std::string &unit = "") {
    addText(key, std::to_string(value), label, unit);
  }
  void add(const std::string &key, const std::string &value, const std::string &label) {
    addText(key, value, label, "");
  }
  void note(std::string text) { notes_.push_back(std::move(text)); }

  void serverFigures(const ServerFigures &figures, std::size_t expected);
  // Files in the quarantine directory; none is allowed.
  void quarantine(const std::string &directory, bool counts);
  // The warnings and errors the program printed, grouped, and its failed attempts.
  void logSummary(const std::string &output, bool node, const std::string &work);

  void print() const;
  // Every file arrived once and intact, and nothing was quarantined or refused.
  bool passed() const;

private:
  struct Figure {
    std::string key;
    std::string value;
    std::string label;
    std::string unit;
  };
  void addText(const std::string &key, const std::string &value, const std::string &label,
               const std::string &unit);
  std::string value(const std::string &key) const;

  std::string mode_;
  std::string subject_;
  std::string scheme_;
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
  std::vector<std::pair<long, std::string>> messages_; // count, message
};

} // namespace orvex::bench
