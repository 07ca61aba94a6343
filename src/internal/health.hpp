// The daemon's health for the tools a station's IT already runs: a file for the node exporter's
// textfile collector, and the one-line status the service manager shows. Both are refreshed
// from the event loop when something changed (at once after a quiet interval, then when the
// changes pause, at most once per interval while they keep coming), and never otherwise.
#pragma once

#include "internal/delivery.hpp"
#include "internal/settings.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/notify.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvex {

// The figures of one report.
struct Health {
  std::string version;
  std::int64_t startTime = 0; // Unix seconds
  DeliveryFigures delivery;
  Outcomes uploads; // since start
  std::int64_t watchedDirectoriesMissing = 0;
};

// The figures in the Prometheus text format, each series with its HELP and TYPE.
std::string RenderHealth(const Health &health);

// "Delivered 1234, pending 0, last delivery 2026-12-16 14:05:33" (local time), or "..., last
// delivery never".
std::string StatusLine(const Health &health);

// `value` escaped for a label value in the Prometheus text format.
std::string EscapeLabelValue(std::string_view value);

// Where the daemon keeps its health file: $ORVEX_TEXTFILE_DIR when set, else `fixed` when it is
// a directory, else nowhere (empty).
std::string TextfileDirFromEnvironment(std::string_view fixed = TextfileDir);

// Replaces `dir`/orvex-connect.prom with `text` (mode 0644 whatever the umask): written under a
// temporary name in `dir` and renamed, so a reader sees the old file or the new one, whole.
Status WriteHealthFile(const std::string &dir, std::string_view text);

// Reports the daemon's health to the textfile directory (when there is one) and the service
// manager (when it listens). Lives on the event loop's thread; arms a timer only while a change
// waits for its report, so an idle daemon never wakes up for it.
class HealthReporter {
public:
  // `figures` is asked on the loop thread, once per report. `settle` (at most `interval`) is
  // how long changes must pause before they are reported.
  HealthReporter(EventLoop &loop, std::string textfileDir, const Notifier &notifier,
                 std::chrono::nanoseconds interval, std::function<Health()> figures,
                 std::chrono::nanoseconds settle = HealthSettle);
  ~HealthReporter();
  HealthReporter(const HealthReporter &) = delete;
  HealthReporter &operator=(const HealthReporter &) = delete;

  // Reports now: the daemon has started.
  void Start();
  // Something the figures show may have changed. Reported at once (on the loop's next turn)
  // when the last report is an interval old; else once the changes pause for `settle`, but no
  // later than an interval after the first unreported one. After HealthBurst quick reports
  // they are paced at one per interval, so a stream of changes makes one report per interval,
  // and its last figures are reported when it stops.
  void Changed();
  // Reports no more and removes the file: a clean shutdown.
  void Stop();

private:
  using TimePoint = EventLoop::Clock::time_point;
  void arm(TimePoint due);
  void report();

  EventLoop &loop_;
  std::string textfileDir_;
  const Notifier &notifier_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds settle_;
  std::function<Health()> figures_;
  EventLoop::TimerId timer_ = 0;
  TimePoint due_{};             // of the armed timer
  bool atOnce_ = false;         // the armed timer is a report at once: changes cannot move it
  TimePoint firstUnreported_{}; // the first change since the last report, while the timer waits
  TimePoint last_{};            // the last report that told anybody anything
  // Pacing (a token bucket kept as one time): a report is allowed from `paced_ - (HealthBurst -
  // 1) * interval_` on, and each report moves `paced_` an interval on from now or from itself.
  TimePoint paced_{};
  bool started_ = false;
  bool stopped_ = false;
  // What was last written and sent: the same figures again are neither.
  std::string written_;
  std::string status_;
  bool writeFailed_ = false; // said once until a write works again
};

} // namespace orvex
