/*
 * Turns one snapshot of the daemon's figures into two reports: a metrics text file for a collector
 * and a one-line status sent through the notifier. HealthReporter drives both on the event loop.
 * Start reports at once, and each later Changed arms a single timer whose firing fetches fresh
 * figures, renders them and sends out only what differs from the last time. Settle, interval and
 * burst limits decide how soon that timer fires. Stop ends reporting and removes the file.
 */
#include "internal/health.hpp"

#include "platform/fs.hpp"
#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
public:
  // Writes the two header lines at once, so construct one Family per metric and hang all its
  // samples on it. The name is kept as a view and must outlive the object; the callers pass
  // literals.
  Family(std::string &out, std::string_view name, std::string_view type, std::string_view help)
      : out_(out), name_(name) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  Family &sample(std::int64_t value) {
    out_.append(name_).append(" ").append(std::to_string(value)).append("\n");
    return *this;
  }

  Family &sample(std::string_view label, std::string_view labelValue, std::int64_t value) {
    out_.append(name_).append("{").append(label).append("=\"");
    out_.append(EscapeLabelValue(labelValue)).append("\"} ");
    out_.append(std::to_string(value)).append("\n");
    return *this;
  }

private:
  std::string &out_;
  std::string_view name_;
};

std::int64_t count(std::size_t n) {
  return static_cast<std::int64_t>(n);
}

} // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    switch (c) {
    case '\\':
      escaped += "\\\\";
      break;
    case '"':
      escaped += "\\\"";
      break;
    case '\n':
      escaped += "\\n";
      break;
    default:
      escaped += c;
    }
  }
  return escaped;
}

// The text depends on the figures alone, with no time of rendering in it. The reporter relies on
// this: equal figures give equal text, and an equal text is not written again.
std::string RenderHealth(const Health &health) {
  const DeliveryFigures &delivery = health.delivery;
  std::string out;
  Family(out, "orvex_connect_info", "gauge", "The running orvex-connect's version.")
      .sample("version", health.version, 1);
  Family(out, "orvex_connect_start_time_seconds", "gauge",
         "When the daemon started, in Unix seconds.")
      .sample(health.startTime);
  // Kept in a variable because the loop adds one sample per state under a single header. States
  // with no files are written as 0, so their series don't vanish.
  Family files(out, "orvex_connect_files", "gauge",
               "Watched files in the delivery ledger, by state.");
  for (std::size_t state = 0; state < DeliveryStateCount; ++state) {
    files.sample("state", StateName(static_cast<DeliveryState>(state)), delivery.files[state]);
  }
  Family(out, "orvex_connect_oldest_pending_timestamp_seconds", "gauge",
         "Since when the oldest pending file has waited, in Unix seconds; 0 when none is "
         "pending.")
      .sample(delivery.oldestPending.value_or(0));
  Family(out, "orvex_connect_last_delivery_timestamp_seconds", "gauge",
         "When a file was last delivered, in Unix seconds; 0 when none was.")
      .sample(delivery.lastDelivery.value_or(0));
  Family(out, "orvex_connect_last_failure_timestamp_seconds", "gauge",
         "When a file was last rejected, too large or given up after its attempts, in Unix "
         "seconds; 0 when none was.")
      .sample(delivery.lastFailure.value_or(0));
  Family(out, "orvex_connect_uploads_total", "counter",
         "Files whose upload ended since the daemon started: delivered, rejected by the server, "
         "or too large to send.")
      .sample("result", "delivered", count(health.uploads.delivered))
      .sample("result", "rejected", count(health.uploads.rejected))
      .sample("result", "too_large", count(health.uploads.tooLarge));
  Family(out, "orvex_connect_failed_attempts_total", "counter",
         "Upload attempts that failed since the daemon started, each one logged \"Upload "
         "attempt failed\".")
      .sample(count(health.uploads.failedAttempts));
  Family(out, "orvex_connect_ledger_writable", "gauge",
         "1 while the delivery ledger takes changes; 0 while it is missing or cannot be written, "
         "and changes are kept in memory.")
      .sample(delivery.ledgerWritable ? 1 : 0);
  Family(out, "orvex_connect_watched_directories_missing", "gauge",
         "Watched directories that are gone, waiting to reappear.")
      .sample(health.watchedDirectoriesMissing);
  return out;
}

std::string StatusLine(const Health &health) {
  const DeliveryFigures &delivery = health.delivery;
  return "Delivered " +
         std::to_string(delivery.files[static_cast<std::size_t>(DeliveryState::Delivered)]) +
         ", pending " +
         std::to_string(delivery.files[static_cast<std::size_t>(DeliveryState::Pending)]) +
         ", last delivery " +
         (delivery.lastDelivery ? FormatLocalTime(*delivery.lastDelivery) : std::string("never"));
}

// A non-empty variable wins and is returned without checking that the directory exists. The fixed
// path counts only if it is a directory now. Otherwise the result is empty, which the reporter
// takes as "write no file".
std::string TextfileDirFromEnvironment(std::string_view fixed) {
  const std::string variable(TextfileDirVariable);
  if (const char *dir = std::getenv(variable.c_str()); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const std::string path(fixed);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return path;
  }
  return {};
}

// Writes a temporary file in the same directory and renames it over the old one, so a reader finds
// either the old text or the new one whole. The same directory keeps the rename within one file
// system.
Status WriteHealthFile(const std::string &dir, std::string_view text) {
  const std::string path = paths::Join(dir, HealthFileName);
  // The collector reads only names that end in .prom, so it never sees a half-written file.
  TRY_ASSIGN(fs::UniqueFile temporary,
             fs::CreateUnique(paths::Join(dir, "." + std::string(HealthFileName) + "."), 0644));
  // A lambda, so that a failure at any step ends up at the one unlink below.
  auto written = [&]() -> Status {
    // The exporter runs as a user of its own; the figures hold no secret.
    if (::fchmod(temporary.fd.get(), 0644) != 0) {
      // The mode given at creation is narrowed by the umask; fchmod is not.
      return failErrno("chmod " + temporary.path, errno);
    }
    TRY(fs::WriteAll(temporary.fd.get(), text, temporary.path));
    // Closed before the rename, so an error that shows only at close keeps the old file in place.
    TRY(temporary.fd.close(temporary.path));
    // NOTE: no fsync: the next start writes the file afresh, and an SD card is spared.
    if (::rename(temporary.path.c_str(), path.c_str()) != 0) {
      return failErrno("rename " + temporary.path + " to " + path, errno);
    }
    return {};
  }();
  if (!written) {
    ::unlink(temporary.path.c_str());
  }
  return written;
}

HealthReporter::HealthReporter(EventLoop &loop, std::string textfileDir, const Notifier &notifier,
                               std::chrono::nanoseconds interval, std::function<Health()> figures,
                               std::chrono::nanoseconds settle)
    : loop_(loop), textfileDir_(std::move(textfileDir)), notifier_(notifier), interval_(interval),
      settle_(std::min(settle, interval)), figures_(std::move(figures)) {}

// Only cancels the timer, whose callback holds `this`. Removing the file is left to Stop.
HealthReporter::~HealthReporter() {
  if (timer_ != 0) {
    loop_.Cancel(timer_);
  }
}

void HealthReporter::Start() {
  if (textfileDir_.empty() && !notifier_.enabled()) {
    return; // nobody to report to: no timer, ever
  }
  started_ = true;
  report();
}

// Changes before Start need no timer, since Start reports anyway. With an at-once report pending
// there is nothing to add: it fetches the figures when it runs.
void HealthReporter::Changed() {
  if (!started_ || stopped_ || (timer_ != 0 && atOnce_)) {
    return;
  }
  const TimePoint now = EventLoop::Clock::now();
  if (timer_ == 0) {
    firstUnreported_ = now;
    if (now - last_ >= interval_) {
      // The first change after a quiet interval. The next turn of the loop reports it, with
      // whatever else the same round changed.
      atOnce_ = true;
      arm(now);
      return;
    }
  }
  // Each report moves paced_ on by one interval, and a burst may run HealthBurst - 1 intervals
  // ahead of that pace. With a burst of 3 and an interval of 10 s, reports at 0, 3 and 6 s bring
  // paced_ to 30, so the next waits until 10 s.
  const TimePoint allowed = paced_ - (HealthBurst - 1) * interval_;
  // Every change pushes the report back by the settle time, but not past one interval after the
  // first unreported change. With settle 2 s and interval 10 s, changes each second from 1 s on
  // move it to 3, 4, 5 and so on, stopping at 11 s.
  arm(std::max(std::min(now + settle_, firstUnreported_ + interval_), allowed));
}

void HealthReporter::arm(TimePoint due) {
  if (timer_ != 0) {
    if (due == due_) {
      return;
    }
    loop_.Cancel(timer_);
  }
  due_ = due;
  const TimePoint now = EventLoop::Clock::now();
  timer_ = loop_.After(due > now ? due - now : std::chrono::nanoseconds(0), [this] {
    // Cleared before reporting, as the id is spent: the next Changed must see no timer and start a
    // new wait.
    timer_ = 0;
    atOnce_ = false;
    report();
  });
}

void HealthReporter::Stop() {
  if (!started_ || stopped_) {
    return;
  }
  stopped_ = true;
  if (timer_ != 0) {
    loop_.Cancel(timer_);
    timer_ = 0;
  }
  if (!textfileDir_.empty()) {
    const std::string path = paths::Join(textfileDir_, HealthFileName);
    // Figures of a daemon that is gone would only mislead.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Warn("Failed to remove health file",
                {{"path", path}, {"error", Error::fromErrno("unlink", errno)}});
    }
  }
}

void HealthReporter::report() {
  const Health health = figures_();
  bool reported = false;
  if (!textfileDir_.empty()) {
    std::string text = RenderHealth(health);
    if (text != written_) {
      reported = true;
      // written_ changes only on success, so the next report tries again after a failure. The
      // warning is logged once per run of failures, until a write succeeds.
      if (const Status written = WriteHealthFile(textfileDir_, text); written) {
        written_ = std::move(text);
        writeFailed_ = false;
      } else if (!writeFailed_) {
        writeFailed_ = true;
        log::Warn("Failed to write health file",
                  {{"dir", textfileDir_}, {"error", written.error()}});
      }
    }
  }
  if (notifier_.enabled()) {
    std::string status = StatusLine(health);
    if (status != status_) {
      reported = true;
      // The result is dropped and the line remembered either way, so a status that failed to send
      // is not repeated until it changes.
      static_cast<void>(notifier_.Send("STATUS=" + status));
      status_ = std::move(status);
    }
  }
  // A report that found nothing new costs nothing of the burst, while a failed write counts like
  // any other. The maximum keeps a long quiet time from saving up more than the burst allows.
  if (reported) {
    last_ = EventLoop::Clock::now();
    paced_ = std::max(paced_, last_) + interval_;
  }
}

} // namespace orvex
