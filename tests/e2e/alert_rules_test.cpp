// The README's alert rules, as Prometheus would evaluate them over a station's life: the real
// daemon writes its health file, Debian's node exporter serves it, and each scrape becomes
// samples of promtool's input series. promtool then checks which alerts fire when.
#include "support/daemon_fixture.hpp"
#include "support/node_exporter.hpp"

#include <cmath>
#include <ctime>
#include <gmock/gmock.h>
#include <map>
#include <sstream>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char *kPromtool = "/usr/bin/promtool";
// The shipped program paces its reports at one per 10 s after a few quick ones.
constexpr auto kReported = 30s;
// The labels Prometheus adds to every series of a scrape; the rules expect the job's name.
constexpr std::string_view kInstance = "station-7:9100";
constexpr std::string_view kTargetLabels = R"(instance="station-7:9100",job="stations")";

// The README's first YAML block after the heading of the alert rules.
std::string readmeRules() {
  const std::string readme = ReadFile(std::string(ORVEX_TEST_SUPPORT_DIR) + "/../../README.md");
  const std::size_t heading = readme.find("### Alert rules");
  const std::size_t start = readme.find("```yaml\n", heading);
  if (heading == std::string::npos || start == std::string::npos) {
    return {};
  }
  const std::size_t begin = start + 8;
  return readme.substr(begin, readme.find("```", begin) - begin);
}

// One scrape of the exporter: its samples of the daemon's and the textfile collector's series,
// and when it was taken (Unix seconds).
struct Scrape {
  std::int64_t at = 0;
  std::map<std::string, double> samples; // series as the exporter writes it, with its labels

  std::optional<double> of(const std::string &series) const {
    const auto found = samples.find(series);
    return found == samples.end() ? std::nullopt : std::optional<double>(found->second);
  }

  static Scrape Of(const std::string &text) {
    Scrape scrape;
    scrape.at = std::time(nullptr);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("orvex_connect_") || line.starts_with("node_textfile_")) {
        const std::size_t blank = line.rfind(' ');
        scrape.samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
      }
    }
    return scrape;
  }
};

// A sample's value as promtool reads it.
std::string number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  std::ostringstream text;
  text.precision(17);
  text << value;
  return text.str();
}

// Series whose values are moments, in Unix seconds.
bool isMoment(std::string_view series) {
  const std::string_view name = series.substr(0, series.find('{'));
  return name.ends_with("_timestamp_seconds") || name == "orvex_connect_start_time_seconds" ||
         name == "node_textfile_mtime_seconds";
}

// `series` with the target's labels added, as Prometheus stores it.
std::string stored(const std::string &series) {
  const std::size_t brace = series.find('{');
  if (brace == std::string::npos) {
    return series + "{" + std::string(kTargetLabels) + "}";
  }
  return series.substr(0, brace + 1) + std::string(kTargetLabels) + "," + series.substr(brace + 1);
}

// A station's life in promtool's time, one scrape a minute: each part repeats one scrape (the
// station stayed as it was), its moments moved so that they are as old at the part's first
// minute as they were when it was scraped. A series a scrape lacks goes stale, as in Prometheus.
struct Part {
  const Scrape *scrape;
  int minutes;
};

std::string inputSeries(const std::vector<Part> &life) {
  std::map<std::string, std::vector<std::string>> values; // by stored series, one per minute
  int total = 0;
  for (const Part &part : life) {
    total += part.minutes;
  }
  for (const Part &part : life) {
    for (const auto &[series, value] : part.scrape->samples) {
      values.try_emplace(stored(series), std::vector<std::string>(total));
    }
  }
  int minute = 0;
  for (const Part &part : life) {
    const std::int64_t shift = std::int64_t{minute} * 60 - part.scrape->at;
    for (auto &[series, samples] : values) {
      for (int i = minute; i < minute + part.minutes; ++i) {
        samples[i] = "_";
      }
    }
    for (const auto &[series, value] : part.scrape->samples) {
      const double moved = isMoment(series) && value != 0 ? value + double(shift) : value;
      auto &samples = values[stored(series)];
      for (int i = minute; i < minute + part.minutes; ++i) {
        samples[i] = number(moved);
      }
    }
    minute += part.minutes;
  }
  // The exporter answered every scrape.
  values["up{" + std::string(kTargetLabels) + "}"] = std::vector<std::string>(total, "1");

  std::string out = "    input_series:\n";
  for (auto &[series, samples] : values) {
    for (int i = 1; i < total; ++i) {
      if (samples[i] == "_" && samples[i - 1] != "_" && samples[i - 1] != "stale") {
        samples[i] = "stale";
      }
    }
    // Runs as promtool writes them: "vxN" is N + 1 samples of v, "_xN" is N missing ones.
    std::string text;
    for (int i = 0; i < total;) {
      int run = 1;
      while (i + run < total && samples[i + run] == samples[i]) {
        ++run;
      }
      text += (text.empty() ? "" : " ") + samples[i];
      if (samples[i] == "_") {
        text += "x" + std::to_string(run);
      } else if (run > 1) {
        text += "x" + std::to_string(run - 1);
      }
      i += run;
    }
    out += "      - series: '" + series + "'\n        values: '" + text + "'\n";
  }
  return out;
}

const std::map<std::string, std::string> kSummaries = {
    {"OrvexConnectPendingTooLong", ": an incident file is undelivered for over 10 minutes"},
    {"OrvexConnectNoDeliveryForADay", ": no incident delivered for a day while files arrive"},
    {"OrvexConnectNotReporting", ": the node exporter answers but orvex-connect reports nothing"},
};

// At `minute`, exactly the alerts named fire (each for the station); the others do not.
struct Check {
  int minute;
  std::vector<std::string> firing;
};

std::string alertTests(const std::vector<Check> &checks) {
  std::string out = "    alert_rule_test:\n";
  for (const Check &check : checks) {
    for (const auto &[alert, summary] : kSummaries) {
      out += "      - eval_time: " + std::to_string(check.minute) +
             "m\n        alertname: " + alert + "\n";
      if (std::find(check.firing.begin(), check.firing.end(), alert) == check.firing.end()) {
        out += "        exp_alerts: []\n";
      } else {
        out += "        exp_alerts:\n          - exp_labels: {instance: \"" +
               std::string(kInstance) +
               "\", job: stations}\n            exp_annotations: " + "{summary: \"" +
               std::string(kInstance) + summary + "\"}\n";
      }
    }
  }
  return out;
}

class AlertRules : public DaemonFixture {
protected:
  // Scrapes until `series` has `value`.
  Scrape scrapeUntil(std::string_view series, double value) {
    std::string last;
    const bool seen = WaitFor(
        [&] {
          last = exporter->scrape();
          return Sample(last, series) == value;
        },
        kReported);
    EXPECT_TRUE(seen) << series << " " << value << "\n" << last;
    return Scrape::Of(last);
  }

  TempDir textfiles;
  std::unique_ptr<NodeExporter> exporter;
};

TEST_F(AlertRules, FireForAStuckFileNoDeliveryAndASilentDaemonButNotForAQuietStationOrARestart) {
  ASSERT_TRUE(Exists(kPromtool)) << kPromtool << " is missing: run scripts/install-deps";
  const std::string rules = readmeRules();
  ASSERT_THAT(rules, ::testing::HasSubstr("groups:")) << "no YAML block under the README's rules";
  exporter = std::make_unique<NodeExporter>(textfiles.path());
  ASSERT_TRUE(exporter->running()) << exporter->describe();
  RunOptions options;
  options.env = {{"ORVEX_TEXTFILE_DIR", textfiles.path()}};

  // The shipped daemon reports a few times at the pace of the changes, then once every 10 s:
  // each run below needs no more than those few, so none waits for the interval.
  // A new station, quiet; its first file is rejected (a revoked key looks the same).
  start(options);
  const Scrape quiet = scrapeUntil("orvex_connect_files{state=\"delivered\"}", 0);
  WriteFile(jsonFile("b.json"), incident("REJECT this one"));
  const Scrape rejected = scrapeUntil("orvex_connect_uploads_total{result=\"rejected\"}", 1);
  EXPECT_EQ(rejected.of("orvex_connect_last_delivery_timestamp_seconds"), 0);
  EXPECT_EQ(terminate().exitCode, 0);

  // A file that waits for two attempts and is delivered by the third: pending for a moment,
  // with nothing delivered yet, then delivered. Then the daemon stops: the exporter still
  // answers, without the daemon's series.
  busyJsonAnswers = 2;
  start(options);
  WriteFile(jsonFile("a.json"), incident("arrives"));
  const Scrape arriving = scrapeUntil("orvex_connect_files{state=\"pending\"}", 1);
  EXPECT_EQ(arriving.of("orvex_connect_last_delivery_timestamp_seconds"), 0);
  const Scrape delivered = scrapeUntil("orvex_connect_files{state=\"delivered\"}", 1);
  EXPECT_EQ(terminate().exitCode, 0);
  const std::string served = exporter->scrape();
  EXPECT_EQ(Sample(served, "node_textfile_scrape_error"), 0) << served;
  const Scrape stopped = Scrape::Of(served);
  EXPECT_EQ(stopped.of("orvex_connect_start_time_seconds"), std::nullopt) << served;

  // The API is down: a file waits.
  busyJsonAnswers = 1 << 30;
  start(options);
  WriteFile(jsonFile("c.json"), incident("waits"));
  const Scrape pending = scrapeUntil("orvex_connect_files{state=\"pending\"}", 1);
  EXPECT_GT(pending.of("orvex_connect_oldest_pending_timestamp_seconds"), 0);
  EXPECT_EQ(terminate().exitCode, 0);

  // Started again with the API back: the waiting file goes out.
  busyJsonAnswers = 0;
  start(options);
  const Scrape restarted = scrapeUntil("orvex_connect_files{state=\"delivered\"}", 2);
  EXPECT_EQ(restarted.of("orvex_connect_files{state=\"pending\"}"), 0);
  EXPECT_EQ(terminate().exitCode, 0);

  const int day = 24 * 60;
  const struct {
    const char *name;
    std::vector<Part> life;
    std::vector<Check> checks;
  } stations[] = {
      {"a quiet station", {{&quiet, 2 * day + 60}}, {{60, {}}, {day + 60, {}}, {2 * day + 59, {}}}},
      // The file is pending in one scrape, delivered by the next.
      {"a station quiet for two days, then a delivery",
       {{&quiet, 2 * day}, {&arriving, 1}, {&delivered, 120}},
       {{2 * day, {}}, {2 * day + 1, {}}, {2 * day + 60, {}}}},
      {"a station that receives files and delivers none",
       {{&quiet, day}, {&rejected, day}},
       {{day + 10, {}}, {day + 60, {"OrvexConnectNoDeliveryForADay"}}}},
      {"a file pending for more than 10 minutes",
       {{&quiet, 10}, {&pending, 60}},
       {{10 + 12, {}}, {10 + 20, {"OrvexConnectPendingTooLong"}}}},
      {"a stopped daemon",
       {{&delivered, 60}, {&stopped, 60}},
       {{65, {}}, {80, {"OrvexConnectNotReporting"}}}},
      {"a restart", {{&delivered, 60}, {&stopped, 1}, {&restarted, day}}, {{75, {}}, {day, {}}}},
  };
  std::string tests = "rule_files:\n  - rules.yml\nevaluation_interval: 1m\ntests:\n";
  for (const auto &station : stations) {
    tests += "  - name: " + std::string(station.name) + "\n    interval: 1m\n" +
             inputSeries(station.life) + alertTests(station.checks);
  }
  const TempDir dir;
  WriteFile(dir / "rules.yml", rules);
  WriteFile(dir / "tests.yml", tests);
  RunOptions promtool;
  promtool.timeout = 120s;
  const auto run = StartProcess({kPromtool, "test", "rules", dir / "tests.yml"}, promtool);
  const auto result = run->waitExit(120s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 0) << result->out << result->err << "\n" << tests;
  EXPECT_THAT(result->out + result->err, ::testing::HasSubstr("SUCCESS"));
}

} // namespace
} // namespace orvex::testing
