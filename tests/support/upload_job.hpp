// The fixture of the upload job's tests: a temporary directory, the records it logs, and an
// incident document to send.
#pragma once

#include "support/log_records.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

using namespace std::chrono_literals;

// The names come in no particular order, so sort them before comparing several. A missing
// directory gives an empty list instead of an exception.
inline std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

inline const std::string kApiKey = "sk-live-7f3a9c1e5b";
inline constexpr std::string_view kIncident =
    R"({"caselocation":"Hauptstra\u00dfe 5","caselat":49.5})";

class UploadJob : public ::testing::Test {
protected:
  // Short, so that doubling waits stay brief: 10, 20, then 40 ms.
  static constexpr auto kDelay = 10ms;

  std::string writeIncident(std::string_view name = "incident.json") {
    const std::string path = dir / name;
    WriteFile(path, kIncident);
    return path;
  }
  // Only names the path; nothing is created here.
  std::string quarantine() const { return dir / "quarantine"; }
  std::string closedUrl() const {
    return "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/api/incident/generic";
  }
  // The records logged after the first `before` ones.
  std::vector<testing::Record> since(std::size_t before) const {
    // Works on a copy, leaving the capture intact. `before` must not exceed the number of records:
    // with 5 logged and 3 before, the last 2 remain.
    auto records = logs.records();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    return records;
  }
  void expectNoKeyInLogs() const {
    for (const auto &line : logs.lines()) {
      EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    }
  }

  TempDir dir;
  LogCapture logs;
};

} // namespace orvex::testing
