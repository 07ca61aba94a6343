#include "internal/file_table.hpp"

#include "platform/log.hpp"

#include <algorithm>
#include <utility>

namespace orvex {

FileTable::FileTable(EventLoop &loop, FileTableSettings settings, Handlers handlers)
    : loop_(loop), settings_(settings), handlers_(std::move(handlers)) {}

FileTable::~FileTable() {
  Stop();
}

// Every change of a record's stage goes through here; the record's timer belongs to the stage
// it was armed for, so it is cancelled when that stage is left for one without it.
void FileTable::enter(Records::iterator record, Stage next) {
  const Stage was = record->second.stage;
  const bool timedBefore = was == Stage::Quiet || was == Stage::Rerun || was == Stage::Redelivery;
  const bool keepsTimer = (was == Stage::Quiet || was == Stage::Rerun) &&
                          (next == Stage::Quiet || next == Stage::Rerun);
  if (timedBefore && !keepsTimer && record->second.timer != 0) {
    loop_.Cancel(record->second.timer);
    record->second.timer = 0;
  }
  waiting_ += next == Stage::Redelivery ? 1 : 0;
  waiting_ -= was == Stage::Redelivery ? 1 : 0;
  record->second.stage = next;
}

// The path needs nothing more of ours; when its file is gone, neither does its record.
void FileTable::leave(Records::iterator record) {
  if (record->second.timer != 0) {
    loop_.Cancel(record->second.timer);
  }
  const bool gone = record->second.gone;
  const std::string path = record->first;
  waiting_ -= record->second.stage == Stage::Redelivery ? 1 : 0;
  records_.erase(record);
  if (gone && handlers_.forget) {
    handlers_.forget(path);
  }
}

void FileTable::armQuiet(Record &record, const std::string &path, std::chrono::nanoseconds wait) {
  if (record.timer != 0) {
    loop_.Cancel(record.timer);
  }
  record.timer = loop_.After(wait, [this, path] { quietOver(path); });
}

void FileTable::Event(const WatchEvent &event) {
  if (stopped_) {
    return;
  }
  const std::string &path = event.name;
  auto found = records_.find(path);
  if ((event.op & (OpRemove | OpRename)) != 0) {
    // A burst still fires and a job still ends on the missing file, but what is left after
    // them is dropped; a path with nothing pending is dropped now.
    if (found == records_.end()) {
      if (handlers_.forget) {
        handlers_.forget(path);
      }
      return;
    }
    found->second.gone = true;
    if (found->second.stage == Stage::Redelivery) {
      leave(found);
      return;
    }
  }
  if ((event.op & (OpWrite | OpCreate)) == 0) {
    // A writer closing a path we wait for ends the wait: its quiet time starts now.
    if ((event.op & OpCloseWrite) == 0 ||
        settings_.longestOpen == std::chrono::nanoseconds::zero() || found == records_.end() ||
        !found->second.writing ||
        (found->second.stage != Stage::Quiet && found->second.stage != Stage::Rerun)) {
      return;
    }
    found->second.writing = false;
    armQuiet(found->second, path, settings_.quiet);
    return;
  }
  if (found == records_.end()) {
    found = records_.try_emplace(path).first;
    log::Debug("Debouncer: new timer", {{"file", path}});
  } else {
    switch (found->second.stage) {
    case Stage::Quiet:
    case Stage::Rerun:
      log::Debug("Debouncer: reset timer", {{"file", path}});
      break;
    case Stage::Uploading:
      log::Debug("Debouncer: new timer", {{"file", path}});
      enter(found, Stage::Rerun);
      break;
    case Stage::Redelivery:
      log::Debug("Debouncer: new timer", {{"file", path}});
      enter(found, Stage::Quiet); // the new content goes as any other
      break;
    }
  }
  Record &record = found->second;
  if ((event.op & OpCreate) != 0) {
    record.gone = false;
  }
  if ((event.op & OpWrite) != 0 && !record.writing) {
    record.writing = true;
    record.writingSince = EventLoop::Clock::now();
  }
  if ((event.op & OpCloseWrite) != 0) {
    record.writing = false;
  }
  armQuiet(record, path, settings_.quiet);
}

void FileTable::quietOver(const std::string &path) {
  const auto found = records_.find(path);
  if (stopped_ || found == records_.end()) {
    return;
  }
  Record &record = found->second;
  record.timer = 0;
  if (record.writing && settings_.longestOpen != std::chrono::nanoseconds::zero()) {
    const auto openFor = EventLoop::Clock::now() - record.writingSince;
    if (openFor < settings_.longestOpen) {
      // Quiet, but still open: a slow writer pausing. Wait for its close, or at most this long.
      armQuiet(record, path, settings_.longestOpen - openFor);
      return;
    }
    log::Warn("File still open for writing, uploading it anyway",
              {{"file", path},
               {"open_for",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(openFor).count()) +
                    "s"}});
  }
  record.writing = false;
  log::Info("Debouncer: File event triggered", {{"file", path}});
  const Stage was = record.stage;
  const bool taken = handlers_.quiet(path);
  const auto again = records_.find(path); // the handler may have ended it
  if (again == records_.end()) {
    return;
  }
  if (taken || was == Stage::Rerun) {
    enter(again, Stage::Uploading);
  } else {
    leave(again);
  }
}

void FileTable::JobStarted(const std::string &path) {
  if (stopped_) {
    return;
  }
  auto [found, inserted] = records_.try_emplace(path);
  if (inserted) {
    found->second.stage = Stage::Uploading;
    return;
  }
  switch (found->second.stage) {
  case Stage::Quiet:
    enter(found, Stage::Rerun);
    break;
  case Stage::Redelivery:
    enter(found, Stage::Uploading);
    break;
  case Stage::Uploading:
  case Stage::Rerun:
    break;
  }
}

void FileTable::JobEnded(const std::string &path, Ended how, int redeliveries,
                         std::optional<std::chrono::milliseconds> retryAfter) {
  if (stopped_) {
    return;
  }
  auto found = records_.find(path);
  if (found == records_.end()) {
    // A job this table did not start (a resend's): only an outage's end is ours to follow.
    if (how != Ended::GaveUp) {
      return;
    }
    found = records_.try_emplace(path).first;
    found->second.stage = Stage::Uploading;
  }
  switch (found->second.stage) {
  case Stage::Rerun:
    if (how != Ended::Rerun) {
      enter(found, Stage::Quiet); // its burst passes it on
    }
    return;
  case Stage::Uploading:
    break;
  case Stage::Quiet:
  case Stage::Redelivery:
    return; // already past that job
  }
  if (how == Ended::Rerun) {
    return;
  }
  if (how == Ended::GaveUp && !found->second.gone) {
    enter(found, Stage::Redelivery);
    const auto wait = retryAfter ? *retryAfter : redeliveryWait(redeliveries);
    redeliverAt(found, wait);
    caughtUp_ = caughtUp_ && wait <= settings_.redelivery.catchUpSpread;
    armProbe();
    return;
  }
  leave(found);
}

void FileTable::redeliverAt(Records::iterator record, std::chrono::nanoseconds wait) {
  if (record->second.timer != 0) {
    loop_.Cancel(record->second.timer);
  }
  record->second.due = EventLoop::Clock::now() + wait;
  record->second.timer = loop_.After(wait, [this, path = record->first] { redeliveryDue(path); });
}

void FileTable::ApiAnswered() {
  probes_ = 0;
  // Every delivery of a burst says the API is back: the waits are brought forward once, until
  // another file is given a long one.
  if (stopped_ || waiting_ == 0 || caughtUp_) {
    return;
  }
  caughtUp_ = true;
  const auto spread = settings_.redelivery.catchUpSpread;
  const auto latest = EventLoop::Clock::now() + spread;
  std::uniform_int_distribution<std::int64_t> within(0, spread.count());
  for (auto record = records_.begin(); record != records_.end(); ++record) {
    if (record->second.stage == Stage::Redelivery && record->second.due > latest) {
      redeliverAt(record, std::chrono::milliseconds(within(random_)));
    }
  }
}

// While files wait for their redelivery, the one due first is not left waiting longer than a
// probe wait: the first to find the API back brings the rest.
void FileTable::armProbe() {
  if (probe_ != 0 || waiting_ == 0 || stopped_) {
    return;
  }
  auto wait = settings_.redelivery.probeWait;
  for (int i = 0; i < probes_ && wait < settings_.redelivery.longestProbeWait; ++i) {
    wait *= 2;
  }
  wait = std::min(wait,
                  std::max(settings_.redelivery.longestProbeWait, settings_.redelivery.probeWait));
  probe_ = loop_.After(jittered(wait), [this] {
    probe_ = 0;
    ++probes_;
    probe();
  });
}

void FileTable::probe() {
  auto first = records_.end();
  for (auto record = records_.begin(); record != records_.end(); ++record) {
    if (record->second.stage == Stage::Redelivery &&
        (first == records_.end() || record->second.due < first->second.due)) {
      first = record;
    }
  }
  if (first == records_.end()) {
    return;
  }
  if (first->second.due > EventLoop::Clock::now()) {
    redeliverAt(first, std::chrono::nanoseconds::zero());
  }
  armProbe();
}

void FileTable::redeliveryDue(const std::string &path) {
  const auto found = records_.find(path);
  if (stopped_ || found == records_.end()) {
    return;
  }
  found->second.timer = 0;
  const bool taken = handlers_.redeliver(path);
  const auto again = records_.find(path);
  if (again == records_.end()) {
    return;
  }
  if (taken) {
    enter(again, Stage::Uploading);
  } else {
    leave(again);
  }
}

std::chrono::milliseconds FileTable::redeliveryWait(int redeliveries) {
  const RedeliverySettings &redelivery = settings_.redelivery;
  auto wait = redelivery.firstWait;
  for (int i = 1; i < redeliveries && wait < redelivery.longestWait; ++i) {
    wait *= 2;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      jittered(std::min(wait, redelivery.longestWait)));
}

// A random point between half and all of `wait`.
std::chrono::nanoseconds FileTable::jittered(std::chrono::nanoseconds wait) {
  std::uniform_int_distribution<std::int64_t> part(wait.count() / 2, wait.count());
  return std::chrono::nanoseconds(part(random_));
}

bool FileTable::Gone(const std::string &path) const {
  const auto found = records_.find(path);
  return found != records_.end() && found->second.gone;
}

void FileTable::Stop() {
  stopped_ = true;
  for (const auto &[path, record] : records_) {
    if (record.timer != 0) {
      loop_.Cancel(record.timer);
    }
  }
  records_.clear();
  waiting_ = 0;
  if (probe_ != 0) {
    loop_.Cancel(probe_);
    probe_ = 0;
  }
}

} // namespace orvex
