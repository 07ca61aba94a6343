// The daemon in this process, with its timings shortened through its settings: the waits that
// take minutes in the shipped program (redelivery after an outage, a writer that never closes,
// the health file's interval).
#include "internal/daemon.hpp"
#include "internal/ledger.hpp"
#include "support/log_lines.hpp"
#include "support/raw_server.hpp"
#include "support/testing.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteFile;

constexpr std::string_view kIncident = R"({"caseNumber":"B 1.1 240315 17"})";
const std::string kAccepted = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class InProcessDaemon : public ::testing::Test {
protected:
  // Starts the daemon with short timings; `adjust` changes them further before it runs. Returns
  // once the record `ready` is logged.
  void start(const std::string &apiUrl,
             const std::function<void(DaemonSettings &)> &adjust = nullptr,
             std::string_view ready = "Scanned watched directories") {
    for (const char *name : {"json", "pdf", "quarantine"}) {
      std::filesystem::create_directory(dirs / name);
    }
    WriteFile(dirs / "config.json",
              R"({"api_key": "k", "api_url": ")" + apiUrl + R"(", "json_dir": ")" + dirs / "json" +
                  R"(", "pdf_dir": ")" + dirs / "pdf" + R"(", "quarantine_dir": ")" +
                  dirs / "quarantine" + R"("})",
              0600);
    settings.configPath = dirs / "config.json";
    settings.stateDir = dirs / "state";
    settings.instanceLock = dirs / "run/daemon.lock";
    settings.ledger.keptChanges = dirs / "run/kept-changes";
    settings.debounce = 50ms;
    settings.upload.initialDelay = 5ms;
    settings.redelivery.firstWait = 100ms;
    settings.stop = stop.get_token();
    if (adjust) {
      adjust(settings);
    }
    daemon = std::thread([this] { status = RunDaemon(settings); });
    ASSERT_TRUE(WaitFor([this, ready] { return logged(ready); }));
  }

  void TearDown() override {
    if (daemon.joinable()) {
      stop.request_stop();
      daemon.join();
      EXPECT_EQ(status, 0);
    }
  }

  std::size_t count(std::string_view message) const {
    std::size_t found = 0;
    for (const std::string &line : logs.Lines()) {
      found += line.find("msg=\"" + std::string(message) + "\"") != std::string::npos;
    }
    return found;
  }
  bool logged(std::string_view message) const { return count(message) > 0; }
  std::vector<std::string> messages() const {
    std::vector<std::string> found;
    for (const std::string &line : logs.Lines()) {
      const auto start = line.find("msg=\"") + 5;
      found.push_back(line.substr(start, line.find('"', start) - start));
    }
    return found;
  }
  std::vector<std::string> quarantined() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dirs / "quarantine")) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  TempDir dirs;
  testing::LogLines logs;
  DaemonSettings settings;
  std::stop_source stop;
  std::thread daemon;
  int status = -1;
};

TEST_F(InProcessDaemon, OutageEndsInDeliveryAndRemovesItsQuarantineCopy) {
  // Five attempts and the first redelivery find the API down; the next one gets through.
  const testing::RawServer api([](int connection) { return connection < 6 ? "" : kAccepted; });
  start(api.url(""));
  WriteFile(dirs / "json/a.json", kIncident);

  ASSERT_TRUE(WaitFor([this] { return logged("Removed quarantine copy of delivered file"); }))
      << testing::Join(logs.Lines());
  EXPECT_EQ(api.accepted().size(), 7u);
  EXPECT_TRUE(quarantined().empty());
  // The job's own records as usual, then the redeliveries counting on.
  const auto seen = messages();
  std::vector<std::string> job;
  for (const std::string &message : seen) {
    if (message != "Debouncer: File event triggered" &&
        message != "Starting orvex-connect daemon" && message != "File watcher started" &&
        message != "Scanned watched directories" &&
        message != "Nothing pending, waiting for changes") {
      job.push_back(message);
    }
  }
  EXPECT_EQ(job,
            (std::vector<std::string>{
                "Upload attempt failed", "Upload attempt failed", "Upload attempt failed",
                "Upload attempt failed", "Upload attempt failed",
                "Failed to upload file after multiple retries", "Copied failed file to quarantine",
                "Upload attempt failed", "File sent successfully", "Upload finished",
                "Removed quarantine copy of delivered file"}));
  EXPECT_NE(testing::Join(logs.Lines()).find("attempt=6"), std::string::npos);

  stop.request_stop();
  daemon.join();
  auto ledger = Ledger::OpenReadOnly(dirs / "state/state.db");
  ASSERT_TRUE(ledger);
  auto row = (*ledger)->Find(dirs / "json/a.json");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, DeliveryState::Delivered);
  EXPECT_EQ((*row)->attempts, 7);
  EXPECT_TRUE((*row)->quarantineCopy.empty());
}

TEST_F(InProcessDaemon, QuarantineCopyThatWasChangedIsKept) {
  std::atomic<bool> up{false};
  const testing::RawServer api([&up](int) { return up ? kAccepted : ""; });
  start(api.url(""));
  WriteFile(dirs / "json/a.json", kIncident);
  ASSERT_TRUE(WaitFor([this] { return logged("Copied failed file to quarantine"); }));
  ASSERT_EQ(quarantined().size(), 1u);
  // An operator annotated the copy: it is theirs now.
  WriteFile(dirs / "quarantine" + "/" + quarantined()[0], "edited");
  up = true;
  ASSERT_TRUE(WaitFor([this] { return logged("Upload finished"); }));
  stop.request_stop();
  daemon.join();
  EXPECT_FALSE(logged("Removed quarantine copy of delivered file"));
  EXPECT_EQ(quarantined().size(), 1u);
}

TEST_F(InProcessDaemon, WriterThatNeverClosesIsUploadedAfterTheLongestOpenTime) {
  settings.longestOpen = 400ms;
  const testing::RawServer api([](int) { return kAccepted; });
  start(api.url(""));
  const std::string path = dirs / "json/open.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, kIncident.data(), kIncident.size()),
            static_cast<ssize_t>(kIncident.size()));
  // Quiet for several debounce periods, but still open: nothing goes yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(api.accepted().empty());
  ASSERT_TRUE(WaitFor([this] { return logged("Upload finished"); }));
  ::close(fd);
  EXPECT_TRUE(logged("File still open for writing, uploading it anyway"));
  EXPECT_EQ(api.accepted().size(), 1u);
}

// The ledger is tried again every minute in the shipped program; here within a fraction of a
// second, so the mending is met at once.
TEST_F(InProcessDaemon, ALedgerReplacedByADirectoryIsALossOnceMendedAndItsPendingFilesGo) {
  const testing::RawServer api([](int) { return kAccepted; });
  std::filesystem::create_directories(dirs / "json");
  const std::string before = dirs / "json/before.json";
  const std::string during = dirs / "json/during.json";
  const std::string old = dirs / "json/old.json";
  WriteFile(before, kIncident);
  WriteFile(old, kIncident); // unknown to the ledger, and older than what it may have missed
  const timespec hoursAgo[2] = {{::time(nullptr) - 3 * 3600, 0}, {::time(nullptr) - 3 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), hoursAgo, 0), 0);
  {
    // An earlier run left it pending; then the ledger was replaced by a directory.
    auto earlier = Ledger::Open(dirs / "state");
    ASSERT_TRUE(earlier);
    LedgerChanges changes;
    LedgerRow row;
    row.path = before;
    row.state = DeliveryState::Pending;
    changes.Put(row);
    ASSERT_TRUE(earlier->ledger->Write(changes));
  }
  std::filesystem::remove(dirs / "state/state.db");
  std::filesystem::create_directory(dirs / "state/state.db");
  start(
      api.url(""), [](DaemonSettings &daemon) { daemon.ledger.reopenWait = 100ms; },
      "Delivery ledger unavailable, delivery state is kept in memory only");
  // Without a ledger nothing is scanned: the file must come after the watch is set.
  ASSERT_TRUE(WaitFor([this] { return logged("File watcher started"); }));
  WriteFile(during, R"({"caseNumber":"B 2.2 240315 18"})");
  auto finished = [this](const std::string &path) {
    return WaitFor([&] {
      return testing::Join(logs.Lines()).find("msg=\"Upload finished\" file=" + path) !=
             std::string::npos;
    });
  };
  ASSERT_TRUE(finished(during)) << testing::Join(logs.Lines());

  std::filesystem::remove(dirs / "state/state.db"); // mended
  ASSERT_TRUE(finished(before)) << testing::Join(logs.Lines());
  EXPECT_EQ(count("Delivery ledger was missing, started a new one"), 1u);
  EXPECT_NE(testing::Join(logs.Lines())
                .find("msg=\"File unknown to the delivery ledger is taken as handled, not "
                      "uploaded\" file=" +
                      old),
            std::string::npos)
      << testing::Join(logs.Lines());
  EXPECT_EQ(count("Upload finished"), 2u);
  stop.request_stop();
  daemon.join();
  EXPECT_EQ(api.accepted().size(), 2u);
  auto ledger = Ledger::OpenReadOnly(dirs / "state/state.db");
  ASSERT_TRUE(ledger);
  for (const std::string &path : {before, during}) {
    auto row = (*ledger)->Find(path);
    ASSERT_TRUE(row && *row) << path;
    EXPECT_EQ((*row)->state, DeliveryState::Delivered) << path;
  }
}

// The daemon in this process, with its health in a temporary directory and a short interval.
class DaemonHealth : public InProcessDaemon {
protected:
  // By default only the attempts of one job: the first redelivery is an hour away.
  void start(const std::string &apiUrl, std::chrono::nanoseconds interval = 100ms,
             std::chrono::milliseconds redelivery = std::chrono::hours(1)) {
    std::filesystem::create_directory(dirs / "textfile");
    settings.textfileDir = dirs / "textfile";
    settings.healthInterval = interval;
    InProcessDaemon::start(
        apiUrl, [redelivery](DaemonSettings &daemon) { daemon.redelivery.firstWait = redelivery; });
  }

  // The value of the series `name` (with its labels) in the health file, or nothing.
  std::optional<std::int64_t> series(std::string_view name) const {
    const std::string path = dirs / "textfile/orvex-connect.prom";
    if (!testing::Exists(path)) {
      return std::nullopt;
    }
    const std::string text = testing::ReadFile(path);
    const std::string start = "\n" + std::string(name) + " ";
    const std::size_t at = text.find(start);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    return std::atoll(text.c_str() + at + start.size());
  }
};

TEST_F(DaemonHealth, FailedAttemptsPendingFilesAndMissingDirectoriesShowAndShutdownRemovesIt) {
  const std::string failed = "orvex_connect_failed_attempts_total";
  // The API closes every connection unanswered: five attempts fail, then the job gives up.
  const testing::RawServer api([](int) { return ""; });
  start(api.url(""));
  // Written at start, once the directories are watched; a slow machine gets there late.
  ASSERT_TRUE(WaitFor([&] { return series(failed).has_value(); }));
  EXPECT_EQ(series(failed), 0);
  EXPECT_EQ(series("orvex_connect_ledger_writable"), 1);
  EXPECT_GT(series("orvex_connect_start_time_seconds").value_or(0), 0);
  testing::WriteFile(dirs / "json/a.json", R"({"caseNumber":"B 1.1 240315 17"})");

  // The job gave up: the last failure is the last figure to move.
  ASSERT_TRUE(WaitFor(
      [&] { return series("orvex_connect_last_failure_timestamp_seconds").value_or(0) > 0; }));
  // Every attempt the log calls failed is counted, however the reports were spaced.
  EXPECT_EQ(series(failed), 5);
  EXPECT_EQ(count("Upload attempt failed"), 5u);
  EXPECT_EQ(series("orvex_connect_files{state=\"pending\"}"), 1);
  EXPECT_GT(series("orvex_connect_oldest_pending_timestamp_seconds").value_or(0), 0);
  EXPECT_EQ(series("orvex_connect_last_delivery_timestamp_seconds"), 0);

  std::filesystem::remove(dirs / "pdf");
  EXPECT_TRUE(WaitFor([&] { return series("orvex_connect_watched_directories_missing") == 1; }));
  std::filesystem::create_directory(dirs / "pdf");
  EXPECT_TRUE(WaitFor([&] { return series("orvex_connect_watched_directories_missing") == 0; }));

  stop.request_stop();
  daemon.join();
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(testing::Exists(dirs / "textfile/orvex-connect.prom"));
}

TEST_F(DaemonHealth, AFileGoneInItsQuietTimeOrItsBackoffLeavesNothingPendingAndNoRedelivery) {
  const std::string pending = "orvex_connect_files{state=\"pending\"}";
  // The API is down: every job fails all its attempts; a redelivery would follow at once.
  const testing::RawServer api([](int) { return ""; });
  start(api.url(""), 100ms, 20ms);
  std::filesystem::create_directory(dirs / "elsewhere");
  WriteFile(dirs / "json/removed.json", kIncident);
  std::filesystem::remove(dirs / "json/removed.json");
  WriteFile(dirs / "json/renamed.json", kIncident);
  std::filesystem::rename(dirs / "json/renamed.json", dirs / "elsewhere/renamed.json");
  WriteFile(dirs / "json/backoff.json", kIncident);
  ASSERT_TRUE(WaitFor([this] { return count("Upload attempt failed") > 0; }));
  std::filesystem::remove(dirs / "json/backoff.json");

  // Each ends as any job on a missing file does, then the daemon has nothing left to do.
  ASSERT_TRUE(WaitFor([this] {
    return count("Failed to upload file after multiple retries") == 3 &&
           count("Nothing pending, waiting for changes") >= 2;
  })) << testing::Join(logs.Lines());
  EXPECT_EQ(count("Upload attempt failed"), 15u) << "no redelivery of a file that is gone";
  EXPECT_TRUE(WaitFor([&] { return series(pending) == 0; }));
  EXPECT_EQ(series("orvex_connect_oldest_pending_timestamp_seconds"), 0);
}

TEST_F(InProcessDaemon, AFileGivenUpInAnOutageIsDeliveredSoonAfterTheApiIsBack) {
  // Down for the five attempts of the job, back for the next request.
  const testing::RawServer api([](int connection) { return connection < 5 ? "" : kAccepted; });
  start(api.url(""), [](DaemonSettings &daemon) {
    daemon.redelivery.firstWait = 1h; // its own next try is far away
    daemon.redelivery.probeWait = 100ms;
  });
  WriteFile(dirs / "json/a.json", kIncident);
  ASSERT_TRUE(WaitFor([this] { return logged("Upload finished"); })) << testing::Join(logs.Lines());
  EXPECT_EQ(api.accepted().size(), 6u);
}

TEST_F(InProcessDaemon, ARedeliveryHonoursTheRetryAfterOfItsAnswer) {
  // Busy, asking for 10 "seconds" (of 20 ms here), until the second redelivery.
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n";
  const testing::RawServer api(
      [&busy](int connection) { return connection < 6 ? busy : kAccepted; });
  start(api.url(""), [](DaemonSettings &daemon) {
    daemon.upload.retryAfterSecond = 20ms;
    daemon.redelivery.firstWait = 30ms;
    daemon.redelivery.probeWait = 1h;
  });
  WriteFile(dirs / "json/a.json", kIncident);
  ASSERT_TRUE(WaitFor([this] { return logged("Upload finished"); })) << testing::Join(logs.Lines());
  const auto accepted = api.accepted();
  ASSERT_EQ(accepted.size(), 7u);
  // Without the answer's wait the second redelivery would come within 60 ms of the first.
  EXPECT_GE(accepted[6] - accepted[5], 200ms) << testing::Join(logs.Lines());
  EXPECT_TRUE(logged("Upload attempt failed")) << testing::Join(logs.Lines());
  bool said = false;
  for (const std::string &line : logs.Lines()) {
    said |= line.find("attempt=6 ") != std::string::npos &&
            line.find("waiting 200 ms, as the server asks") != std::string::npos;
  }
  EXPECT_TRUE(said) << testing::Join(logs.Lines());
}

TEST_F(InProcessDaemon, ARedeliveryAfterALongOutageCountsOnAndWaitsItsTurn) {
  // A day's outage: the file's row has seen far more attempts than one job makes.
  const std::string path = dirs / "json/a.json";
  for (const char *name : {"json", "pdf"}) {
    std::filesystem::create_directories(dirs / name);
  }
  WriteFile(path, kIncident);
  {
    auto opened = Ledger::Open(dirs / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    LedgerChanges changes;
    LedgerRow row;
    row.path = path;
    row.stat = FileStatOf(info);
    row.state = DeliveryState::Pending;
    row.attempts = 40;
    row.redeliveries = 40;
    changes.Put(row);
    ASSERT_TRUE(opened->ledger->Write(changes));
  }
  const testing::RawServer api([](int) { return ""; });
  start(api.url(""), [](DaemonSettings &daemon) { daemon.redelivery.firstWait = 1h; });
  ASSERT_TRUE(WaitFor([this] { return logged("Upload attempt failed"); }));
  const std::vector<std::string> lines = logs.Lines();
  bool counted = false;
  for (const std::string &line : lines) {
    counted |= line.find("msg=\"Upload attempt failed\"") != std::string::npos &&
               line.find("attempt=41 ") != std::string::npos;
  }
  EXPECT_TRUE(counted) << testing::Join(lines);
  stop.request_stop();
  daemon.join();
  EXPECT_EQ(count("Upload attempt failed"), 1u) << "one attempt, then the next redelivery";
}

TEST_F(DaemonHealth, ArrivalAndDeliveryShowWithoutWaitingForTheInterval) {
  const testing::RawServer api([](int) { return kAccepted; });
  // An interval far longer than the test: what shows did not wait for it.
  start(api.url(""), std::chrono::hours(1));
  ASSERT_TRUE(WaitFor([&] { return series("orvex_connect_files{state=\"delivered\"}") == 0; }));
  testing::WriteFile(dirs / "json/a.json", kIncident);
  ASSERT_TRUE(WaitFor([this] { return logged("Upload finished"); }));
  EXPECT_TRUE(WaitFor([&] {
    return series("orvex_connect_files{state=\"delivered\"}") == 1 &&
           series("orvex_connect_files{state=\"pending\"}") == 0 &&
           series("orvex_connect_last_delivery_timestamp_seconds").value_or(0) > 0 &&
           series("orvex_connect_uploads_total{result=\"delivered\"}") == 1;
  })) << testing::ReadFile(dirs / "textfile/orvex-connect.prom");
}

} // namespace
} // namespace orvex
