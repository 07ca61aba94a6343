#include "platform/watcher.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orvex {
namespace {

constexpr std::uint32_t watchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE |
                                    IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_CLOSE_WRITE | IN_ONLYDIR;

// Room for many events per read; one event needs at most sizeof(inotify_event) + NAME_MAX + 1.
constexpr std::size_t readBufferSize = 64 * 1024;

std::uint32_t opsOf(std::uint32_t mask) {
  std::uint32_t op = 0;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    op |= OpCreate;
  }
  if ((mask & IN_MODIFY) != 0) {
    op |= OpWrite;
  }
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) {
    op |= OpRemove;
  }
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) {
    op |= OpRename;
  }
  if ((mask & IN_ATTRIB) != 0) {
    op |= OpChmod;
  }
  if ((mask & IN_CLOSE_WRITE) != 0) {
    op |= OpCloseWrite;
  }
  return op;
}

std::string entryPath(const std::string &dir, std::string_view entry) {
  if (entry.empty()) {
    return dir; // an event about the watched directory itself
  }
  std::string path = dir;
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  path.append(entry);
  return path;
}

} // namespace

Watcher::Watcher(fs::Fd inotify, fs::Fd wakeup)
    : inotify_(std::move(inotify)), wakeup_(std::move(wakeup)),
      random_(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())) {}

Watcher::~Watcher() {
  Close();
}

Result<std::unique_ptr<Watcher>> Watcher::Create() {
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) {
    return failErrno("inotify_init1", errno);
  }
  fs::Fd inotify(inotifyFd);
  const int wakeupFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeupFd < 0) {
    return failErrno("eventfd", errno);
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(inotify), fs::Fd(wakeupFd)));
}

Status Watcher::Add(const std::string &dir) {
  const std::lock_guard lock(mu_);
  if (closed_) {
    return fail("watcher is closed");
  }
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), watchMask);
  if (wd < 0) {
    return failErrno("inotify_add_watch " + dir, errno);
  }
  dirs_[wd] = dir;
  return {};
}

void Watcher::Drain(const std::function<void(WatchItem)> &sink) {
  std::deque<WatchEvent> events;
  std::deque<Error> errors;
  {
    const std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    std::string buffer(readBufferSize, '\0');
    readAvailable(buffer);
    events.swap(events_);
    errors.swap(errors_);
  }
  // Errors first: an overflow report must reach the consumer before the events after it.
  for (Error &error : errors) {
    sink(WatchItem{WatchItem::Kind::Error, {}, std::move(error)});
  }
  for (WatchEvent &event : events) {
    sink(WatchItem{WatchItem::Kind::Event, std::move(event), std::nullopt});
  }
}

WatchItem Watcher::Next(std::stop_token stop) {
  // Wakes the poll below when `stop` fires; the counter is drained after each wait.
  const std::stop_callback onStop(stop, [fd = wakeup_.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
  });
  std::string buffer(readBufferSize, '\0');
  std::unique_lock lock(mu_);
  for (;;) {
    if (!closed_) {
      readAvailable(buffer);
    }
    if (closed_ || stop.stop_requested() || !events_.empty() || !errors_.empty()) {
      break;
    }
    lock.unlock();
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), failed_ ? 1 : 2, -1);
    if (ready > 0 && fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(wakeup_.get(), &count, sizeof count);
    }
    lock.lock();
  }

  enum class Source { Stop, Events, Errors };
  std::array<Source, 3> ready{};
  std::size_t count = 0;
  if (stop.stop_requested()) {
    ready[count++] = Source::Stop;
  }
  if (closed_ || !events_.empty()) {
    ready[count++] = Source::Events;
  }
  if (closed_ || !errors_.empty()) {
    ready[count++] = Source::Errors;
  }
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  WatchItem item;
  switch (ready[pick(random_)]) {
  case Source::Stop:
    item.kind = WatchItem::Kind::Cancelled;
    break;
  case Source::Events:
    if (closed_) {
      item.kind = WatchItem::Kind::Closed;
    } else {
      item.kind = WatchItem::Kind::Event;
      item.event = std::move(events_.front());
      events_.pop_front();
    }
    break;
  case Source::Errors:
    if (closed_) {
      item.kind = WatchItem::Kind::Closed;
    } else {
      item.kind = WatchItem::Kind::Error;
      item.error = std::move(errors_.front());
      errors_.pop_front();
    }
    break;
  }
  return item;
}

void Watcher::Close() {
  const std::lock_guard lock(mu_);
  if (closed_) {
    return;
  }
  closed_ = true;
  events_.clear();
  errors_.clear();
  // The descriptors stay open until destruction, so a Next blocked on them in another thread
  // never polls a closed (or reused) number; removing the watches ends the events.
  for (const auto &[wd, dir] : dirs_) {
    ::inotify_rm_watch(inotify_.get(), wd);
  }
  dirs_.clear();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeup_.get(), &one, sizeof one);
}

void Watcher::readAvailable(std::string &buffer) {
  while (!failed_) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        errors_.push_back(Error::fromErrno("read inotify", errno));
        failed_ = true;
      }
      return;
    }
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      inotify_event header{};
      // Copied out rather than cast: the name that follows sets no alignment guarantee we rely on.
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      const char *nameStart = buffer.data() + offset + sizeof header;
      const std::string_view entry(nameStart, ::strnlen(nameStart, header.len));
      offset += sizeof header + header.len;

      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        errors_.push_back(Error("inotify event queue overflowed").withDetail(Overflow{}));
        continue;
      }
      const auto it = dirs_.find(header.wd);
      if (it == dirs_.end()) {
        continue; // a watch that has just ended
      }
      if ((header.mask & IN_IGNORED) != 0) {
        dirs_.erase(it);
        continue;
      }
      const std::string &dir = it->second;
      if ((header.mask & IN_MOVE_SELF) != 0) {
        // The directory now lives elsewhere; events from it would carry a path that no
        // longer names it, so stop watching it.
        ::inotify_rm_watch(inotify_.get(), header.wd);
      }
      const std::uint32_t op = opsOf(header.mask);
      if (op != 0) {
        events_.push_back(WatchEvent{entryPath(dir, entry), op});
      }
    }
  }
}

} // namespace orvex
