// The daemon's health as the station's tools see it: Debian's prometheus-node-exporter reads
// the daemon's file through its textfile collector and is scraped over HTTP, and a socket of
// the test's own stands in for the service manager.
#include "support/daemon_fixture.hpp"
#include "support/node_exporter.hpp"
#include "support/notify_listener.hpp"

#include <cstdlib>
#include <ctime>
#include <gmock/gmock.h>
#include <mutex>
#include <regex>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The shipped program's interval between two reports (a report may wait for it after a few
// quick ones), with room for a loaded machine.
constexpr auto kReported = 10s + 20s;

// Everything the daemon reports to the service manager, read as it comes: the manager's queue
// is short, and a report that finds it full is lost.
class Reports {
public:
  explicit Reports(const std::string &path)
      : manager_(path), reader_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (auto report = manager_.receive(50ms)) {
              const std::lock_guard lock(mu_);
              all_.push_back(std::move(*report));
            }
          }
        }) {}

  const std::string &path() const { return manager_.path(); }

  std::vector<std::string> all() const {
    const std::lock_guard lock(mu_);
    return all_;
  }

  // Waits until a report equals `report` or starts with it.
  bool waitFor(std::string_view report, std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&] {
          const auto reports = all();
          return std::any_of(reports.begin(), reports.end(),
                             [report](const std::string &r) { return r.starts_with(report); });
        },
        timeout);
  }

private:
  NotifyListener manager_;
  mutable std::mutex mu_; // guards all_, filled by the reader
  std::vector<std::string> all_;
  std::jthread reader_; // last: it stops before what it uses goes away
};

// Where the first report that starts with `report` is, or the end.
std::size_t indexOf(const std::vector<std::string> &reports, std::string_view report) {
  return static_cast<std::size_t>(
      std::find_if(reports.begin(), reports.end(),
                   [report](const std::string &r) { return r.starts_with(report); }) -
      reports.begin());
}

const std::regex kStatusAfterDelivery(
    "STATUS=Delivered 1, pending 0, last delivery \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");

class Health : public DaemonFixture {
protected:
  void startExporter() {
    exporter = std::make_unique<NodeExporter>(textfiles.path());
    ASSERT_TRUE(exporter->running()) << exporter->describe();
  }

  std::string scrape() const { return exporter->scrape(); }

  // Scrapes until `series` has `value`; returns the last scrape.
  std::string scrapeUntil(std::string_view series, double value) const {
    std::string last;
    WaitFor(
        [&] {
          last = scrape();
          return Sample(last, series) == value;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kReported));
    return last;
  }

  TempDir textfiles;
  std::unique_ptr<NodeExporter> exporter;
};

TEST_F(Health, ExporterServesTheFiguresAfterADeliveryAndARejection) {
  startExporter();
  const Reports reports(textfiles / "notify");
  RunOptions options;
  options.env = {{"ORVEX_TEXTFILE_DIR", textfiles.path()}, {"NOTIFY_SOCKET", reports.path()}};
  const auto started = std::time(nullptr);
  start(options);
  const std::string version = [] {
    const RunResult printed = testing::Run({"version"});
    std::smatch match;
    return std::regex_search(printed.out, match, std::regex("Version: (\\S+)")) ? match[1].str()
                                                                                : std::string();
  }();

  // At start, before any upload.
  std::string text = scrapeUntil("orvex_connect_files{state=\"delivered\"}", 0);
  EXPECT_EQ(Sample(text, "orvex_connect_info{version=\"" + version + "\"}"), 1) << version;
  EXPECT_GE(Sample(text, "orvex_connect_start_time_seconds").value_or(0), started - 1);
  EXPECT_EQ(Sample(text, "orvex_connect_last_delivery_timestamp_seconds"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_ledger_writable"), 1);
  EXPECT_EQ(Sample(text, "node_textfile_scrape_error"), 0);

  WriteFile(jsonFile("a.json"), incident("arrives"));
  ASSERT_TRUE(WaitFor([this] { return deliveredCount("arrives") == 1; }, 30s));
  text = scrapeUntil("orvex_connect_files{state=\"delivered\"}", 1);
  EXPECT_EQ(Sample(text, "orvex_connect_files{state=\"delivered\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "orvex_connect_files{state=\"pending\"}"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_files{state=\"rejected\"}"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_uploads_total{result=\"delivered\"}"), 1);
  EXPECT_EQ(Sample(text, "orvex_connect_uploads_total{result=\"too_large\"}"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_failed_attempts_total"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_oldest_pending_timestamp_seconds"), 0);
  EXPECT_GE(Sample(text, "orvex_connect_last_delivery_timestamp_seconds").value_or(0), started);
  EXPECT_EQ(Sample(text, "orvex_connect_last_failure_timestamp_seconds"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_watched_directories_missing"), 0);
  EXPECT_EQ(Sample(text, "node_textfile_scrape_error"), 0);

  WriteFile(jsonFile("b.json"), incident("REJECT this one"));
  ASSERT_TRUE(waitForRecord({"Server rejected upload, no retry"}, 30s));
  text = scrapeUntil("orvex_connect_files{state=\"rejected\"}", 1);
  EXPECT_EQ(Sample(text, "orvex_connect_files{state=\"rejected\"}"), 1) << text;
  EXPECT_EQ(Sample(text, "orvex_connect_files{state=\"delivered\"}"), 1);
  EXPECT_EQ(Sample(text, "orvex_connect_files{state=\"pending\"}"), 0);
  EXPECT_EQ(Sample(text, "orvex_connect_uploads_total{result=\"rejected\"}"), 1);
  EXPECT_EQ(Sample(text, "orvex_connect_uploads_total{result=\"delivered\"}"), 1);
  EXPECT_GE(Sample(text, "orvex_connect_last_failure_timestamp_seconds").value_or(0), started);
  EXPECT_EQ(Sample(text, "orvex_connect_ledger_writable"), 1);
  EXPECT_EQ(Sample(text, "node_textfile_scrape_error"), 0);

  // The status line is the one after the delivery again (the rejection changed none of it).
  ASSERT_TRUE(WaitFor([&] {
    const auto all = reports.all();
    return !all.empty() && std::regex_match(all.back(), kStatusAfterDelivery);
  })) << Join(reports.all());

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(Exists(textfiles / "orvex-connect.prom"));
  text = scrape();
  EXPECT_THAT(text, Not(HasSubstr("orvex_connect_")));
  EXPECT_EQ(Sample(text, "node_textfile_scrape_error"), 0);

  // No watchdog was asked for: readiness, status lines and stopping only.
  ASSERT_TRUE(reports.waitFor("STOPPING=1", 5s));
  const auto all = reports.all();
  EXPECT_EQ(all.front(), "READY=1");
  EXPECT_EQ(all.back(), "STOPPING=1");
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_THAT(all[i], ::testing::StartsWith("STATUS=Delivered ")) << i;
  }
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string &report) {
    return std::regex_match(report, kStatusAfterDelivery);
  })) << Join(all);
}

TEST_F(Health, ServiceManagerHearsReadyTheStatusAfterADeliveryPingsAndStoppingInOrder) {
  const Reports reports(textfiles / "notify");
  RunOptions options;
  options.env = {{"NOTIFY_SOCKET", reports.path()}, {"WATCHDOG_USEC", "200000"}};
  start(options);
  WriteFile(jsonFile("a.json"), incident("arrives"));
  ASSERT_TRUE(WaitFor([this] { return deliveredCount("arrives") == 1; }, 30s));
  ASSERT_TRUE(reports.waitFor("STATUS=Delivered 1,", kReported)) << Join(reports.all());
  const std::size_t statusAt = indexOf(reports.all(), "STATUS=Delivered 1,");
  // Pinged every 100 ms: a few more after the status.
  ASSERT_TRUE(WaitFor([&] {
    const auto all = reports.all();
    return std::count(all.begin() + static_cast<std::ptrdiff_t>(statusAt), all.end(),
                      "WATCHDOG=1") >= 3;
  }));
  terminate();
  ASSERT_TRUE(reports.waitFor("STOPPING=1", 5s));

  const auto all = reports.all();
  const std::size_t stoppingAt = indexOf(all, "STOPPING=1");
  EXPECT_EQ(all.front(), "READY=1");
  EXPECT_TRUE(std::regex_match(all[statusAt], kStatusAfterDelivery)) << all[statusAt];
  EXPECT_LT(statusAt, stoppingAt);
  const auto pings = [&all](std::size_t from, std::size_t to) {
    return std::count(all.begin() + static_cast<std::ptrdiff_t>(from),
                      all.begin() + static_cast<std::ptrdiff_t>(to), "WATCHDOG=1");
  };
  EXPECT_GT(pings(0, statusAt), 0);
  EXPECT_GT(pings(statusAt, stoppingAt), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "READY=1"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "STOPPING=1"), 1);
}

} // namespace
} // namespace orvex::testing
