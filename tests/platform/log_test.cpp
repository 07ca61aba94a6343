/*
 * Checks the text of log records and where they go, first through FormatRecord on a fixed instant,
 * then through whole Logger objects. The formatting tests share a fixture that puts TZ back,
 * because the time in a record follows the process's zone. The thread test swaps in a sink and
 * counts lines. The journal tests hand a Logger the write end of a pipe together with a stream
 * name, and read back whether each record got a priority prefix.
 */
#include "platform/log.hpp"
#include "support/log_lines.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvex::log {
namespace {

// Fixed instant: 2024-05-01T14:03:07.042Z.
const auto kInstant =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1714572187042));

// TZ belongs to the whole process, so a zone set by one test would otherwise shift the times that
// later tests expect.
class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv of TZ can invalidate the pointer
    // that getenv returned.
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
  // The tzset call makes the C library reread TZ; localtime_r is not required to do so by itself,
  // and the previous zone could stay in force.
  static void useZone(const char *zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

private:
  // Empty optional when TZ was unset, which differs from TZ set to an empty string, so TearDown
  // knows whether to unset it.
  std::optional<std::string> savedTz_;
};

TEST_F(LoggerTest, TimeHasMillisecondsAndZone) {
  useZone("UTC");
  EXPECT_EQ(FormatRecord(kInstant, Level::Info, "hi", {}),
            "time=2024-05-01T14:03:07.042Z level=INFO msg=hi\n");
  // POSIX zone strings count hours west of Greenwich, so CET-1 lies one hour east. The instant is
  // in May, inside the summer rule, hence +02:00 and 16:03.
  useZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(FormatRecord(kInstant, Level::Warn, "hi", {}),
            "time=2024-05-01T16:03:07.042+02:00 level=WARN msg=hi\n");
  // The sign is inverted here too: 3:30 means west, so 14:03 UTC becomes 10:33 with offset -03:30.
  useZone("<-0330>3:30");
  EXPECT_EQ(FormatRecord(kInstant, Level::Error, "hi", {}),
            "time=2024-05-01T10:33:07.042-03:30 level=ERROR msg=hi\n");
}

TEST_F(LoggerTest, ValuesAreQuotedOnlyWhenNeeded) {
  useZone("UTC");
  // Blanks, equals signs, quotes, control characters, the no-break space, invalid UTF-8 and the
  // empty value force quotes. A backslash alone does not, and neither does a printable letter
  // beyond ASCII.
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
  // The key dir appears twice and both values survive in the order given. The number is written
  // bare, while the error's text is quoted for its blank.
  EXPECT_EQ(FormatRecord(kInstant, Level::Info, "File watcher started",
                         {{"dir", "/a"}, {"dir", "/b"}, {"attempt", 3}, {"error", Error("x y")}}),
            "time=2024-05-01T14:03:07.042Z level=INFO msg=\"File watcher started\" dir=/a dir=/b "
            "attempt=3 error=\"x y\"\n");
}

TEST(Logger, DropsDebugAndWritesWholeLinesFromManyThreads) {
  Logger logger;
  std::vector<std::string> lines;
  std::mutex linesMu; // the sink runs under the logger's lock; this guards the vector for readers
  testing::LoggerAccess::SetSink(logger, [&](std::string_view line) {
    const std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  // Must leave no line: were it written, the count below would be 1601 instead of 8 × 200 = 1600.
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
    // The only newline is the last character. Two records run together in one call to the sink
    // would put a newline earlier.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// A pipe the test holds: a logger writes into it, the test reads what arrived.
class Pipe {
public:
  // The tests write to fds_[1] and read from fds_[0].
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
    }
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;

  // "<device>:<inode>" of the pipe, as systemd names a stream in $JOURNAL_STREAM.
  std::string id(long long inodeOffset = 0, long long deviceOffset = 0) const {
    // Reads the write end, so id must be called before linesFor, which closes that end. The
    // offsets yield near misses: with inodeOffset 1, "12:3456" becomes "12:3457".
    struct stat info {};
    ::fstat(fds_[1], &info);
    return std::to_string(static_cast<long long>(info.st_dev) + deviceOffset) + ":" +
           std::to_string(static_cast<long long>(info.st_ino) + inodeOffset);
  }

  // The lines a logger on the pipe writes for one record of each level.
  std::vector<std::string> linesFor(const char *journalStream) {
    // Can be used once per pipe. Nothing is read until all records are written, which works
    // because these few short lines fit in the pipe's buffer.
    Logger logger(fds_[1], journalStream);
    logger.Log(Level::Debug, "debug record");
    logger.Log(Level::Info, "info record", {{"file", "/data/in/a.json"}});
    logger.Log(Level::Warn, "warn record");
    logger.Log(Level::Error, "error record");
    ::close(fds_[1]);
    // With the write end closed, the read loop meets end of file instead of waiting forever. The
    // -1 keeps the destructor from closing a descriptor number that may have been reused.
    fds_[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    // Takes only text that ends in a newline; an unfinished tail would not be counted as a line.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

private:
  int fds_[2] = {-1, -1};
};

// The record after its time, which differs from run to run.
std::string afterTime(std::string_view line) {
  // Without the clamp, a line lacking " level=" would make substr throw on npos. With it the
  // result is empty and the comparison fails normally.
  return std::string(line.substr(std::min(line.find(" level="), line.size())));
}

TEST(JournalPriority, TheJournalGetsThePriorityOfEachLevelBeforeTheUnchangedRecord) {
  Pipe journal;
  const std::vector<std::string> lines = journal.linesFor(journal.id().c_str());
  // Three lines for four records, since debug is dropped. The assertion also keeps the loop below
  // within expected.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  const struct {
    const char *prefix;
    const char *record;
  } expected[] = {
      {"<6>time=", " level=INFO msg=\"info record\" file=/data/in/a.json"},
      {"<4>time=", " level=WARN msg=\"warn record\""},
      {"<3>time=", " level=ERROR msg=\"error record\""},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with(expected[i].prefix));
    EXPECT_EQ(afterTime(lines[i]), expected[i].record);
  }
}

TEST(JournalPriority, AnyOtherStreamGetsTheRecordsAsTheyAre) {
  const Pipe other; // open throughout, so its inode cannot come back for another pipe
  const std::string otherPipe = other.id();
  const struct {
    const char *name;
    // A function rather than a string, because most values derive from the id of a pipe that
    // exists only once the case runs.
    std::function<std::optional<std::string>(const Pipe &)> value;
  } cases[] = {
      {"unset", [](const Pipe &) { return std::nullopt; }},
      {"empty", [](const Pipe &) { return ""; }},
      {"another pipe", [&](const Pipe &) { return otherPipe; }},
      {"another inode", [](const Pipe &p) { return p.id(1); }},
      {"another device", [](const Pipe &p) { return p.id(0, 1); }},
      {"trailing blank", [](const Pipe &p) { return p.id() + " "; }},
      {"signed", [](const Pipe &p) { return "+" + p.id(); }},
      {"a third number", [](const Pipe &p) { return p.id() + ":0"; }},
      {"device alone", [](const Pipe &p) { return p.id().substr(0, p.id().find(':')); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    const std::optional<std::string> value = c.value(pipe);
    // The null pointer stands for an unset variable, which is a separate case from the empty
    // string.
    const std::vector<std::string> lines = pipe.linesFor(value ? value->c_str() : nullptr);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &line : lines) {
      EXPECT_TRUE(line.starts_with("time=")) << line;
    }
    EXPECT_EQ(afterTime(lines[2]), " level=ERROR msg=\"error record\"");
  }
}

} // namespace
} // namespace orvex::log
