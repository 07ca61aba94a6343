#include "platform/log.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace orvex::log {
namespace {

// Fixed instant: 2024-05-01T14:03:07.042Z.
const auto kInstant =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1714572187042));

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    savedTz_ = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void useZone(const char *zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

private:
  std::optional<std::string> savedTz_;
};

TEST_F(LoggerTest, TimeHasMillisecondsAndZone) {
  useZone("UTC");
  EXPECT_EQ(FormatRecord(kInstant, Level::Info, "hi", {}),
            "time=2024-05-01T14:03:07.042Z level=INFO msg=hi\n");
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRecord(kInstant, Level::Warn, "hi", {}),
            "time=2024-05-01T16:03:07.042+02:00 level=WARN msg=hi\n");
  useZone("<-0330>3:30");
  EXPECT_EQ(FormatRecord(kInstant, Level::Error, "hi", {}),
            "time=2024-05-01T10:33:07.042-03:30 level=ERROR msg=hi\n");
}

TEST_F(LoggerTest, ValuesAreQuotedOnlyWhenNeeded) {
  useZone("UTC");
  const struct {
    const char *value, *written;
  } cases[] = {
      {"plain", "plain"},
      {"/data/in/a.json", "/data/in/a.json"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"back\\slash", "back\\slash"},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"Straße", "Straße"},
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatRecord(kInstant, Level::Info, "m", {{"k", c.value}}),
              std::string("time=2024-05-01T14:03:07.042Z level=INFO msg=m k=") + c.written + "\n");
  }
}

TEST_F(LoggerTest, AttributesKeepOrderAndRepeats) {
  useZone("UTC");
  EXPECT_EQ(FormatRecord(kInstant, Level::Info, "File watcher started",
                         {{"dir", "/a"}, {"dir", "/b"}, {"attempt", 3}, {"error", Error("x y")}}),
            "time=2024-05-01T14:03:07.042Z level=INFO msg=\"File watcher started\" dir=/a dir=/b "
            "attempt=3 error=\"x y\"\n");
}

TEST(Logger, DropsDebugAndWritesWholeLinesFromManyThreads) {
  Logger logger;
  std::vector<std::string> lines;
  std::mutex linesMu; // the sink runs under the logger's lock; this guards the vector for readers
  logger.SetSinkForTesting([&](std::string_view line) {
    const std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  logger.Log(Level::Debug, "hidden");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) {
        logger.Log(Level::Info, "record", {{"thread", t}, {"i", i}});
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  const std::lock_guard lock(linesMu);
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto &line : lines) {
    EXPECT_NE(line.find(" msg=record thread="), std::string::npos);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

} // namespace
} // namespace orvex::log
