/*
 * Turns inotify records into queued events and errors that a consumer takes one at a time. A
 * reader thread sleeps in poll on the inotify descriptor and a wakeup eventfd, decodes what it
 * reads and pushes it into two queues; Next waits on those queues. mu_ guards the queues, the
 * closed flag and the map from watch descriptor to directory. Close marks the watcher closed,
 * wakes and joins the reader, and only then releases the descriptors the reader was using.
 */
#include "internal/watcher.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

namespace orvex {
namespace {

// IN_ONLYDIR makes registration fail for a path that is not a directory. The two SELF bits report
// the fate of the watched directory, not of its entries.
constexpr std::uint32_t watchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE |
                                    IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR;

// Room for many events per read; one event needs at most sizeof(inotify_event) + NAME_MAX + 1.
constexpr std::size_t readBufferSize = 64 * 1024;

// One mask may set several bits. A rename within a watched directory arrives as two records:
// IN_MOVED_FROM gives OpRename for the old name, IN_MOVED_TO gives OpCreate for the new one.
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
  return op;
}

// Adds a slash only where one is missing: "/in" and "a.json" give "/in/a.json", while "/" and
// "a.json" give "/a.json".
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

// The reader holds a raw pointer to this object, so it must be joined before the members go away.
Watcher::~Watcher() {
  Close();
}

Result<std::unique_ptr<Watcher>> Watcher::Create() {
  const int inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd < 0) {
    return failErrno("inotify_init1", errno);
  }
  // Owned from here on, so the early returns below release it.
  fs::Fd inotify(inotifyFd);
  const int wakeupFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeupFd < 0) {
    return failErrno("eventfd", errno);
  }
  std::unique_ptr<Watcher> watcher(new Watcher(std::move(inotify), fs::Fd(wakeupFd)));
  try {
    // Started last, when both descriptors are in place. If the thread cannot start, destroying the
    // watcher runs Close, which finds nothing to join.
    watcher->reader_ = std::thread([w = watcher.get()] { w->readLoop(); });
  } catch (const std::system_error &e) {
    return failErrno("start inotify reader", e.code().value());
  }
  return watcher;
}

Status Watcher::Add(const std::string &dir) {
  // Held across the registration so the reader cannot see the new descriptor before its path.
  const std::lock_guard lock(mu_);
  if (closed_) {
    return fail("watcher is closed");
  }
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), watchMask);
  if (wd < 0) {
    return failErrno("inotify_add_watch " + dir, errno);
  }
  // inotify returns the same descriptor for a directory that is already watched, so adding it
  // again replaces the stored path with the latest spelling.
  dirs_[wd] = dir;
  return {};
}

// Blocks until there is something to report, then picks at random among the ready sources, so a
// busy event stream cannot starve errors or a stop request. With a stop requested and one event
// queued, count is 2 and either may be returned; the event stays queued if Cancelled is picked.
WatchItem Watcher::Next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, stop, [this] { return closed_ || !events_.empty() || !errors_.empty(); });

  enum class Source { Stop, Events, Errors };
  std::array<Source, 3> ready{};
  std::size_t count = 0;
  if (stop.stop_requested()) {
    ready[count++] = Source::Stop;
  }
  // A closed watcher makes both streams ready, and both then yield Closed, so Next no longer
  // blocks after Close.
  if (closed_ || !events_.empty()) {
    ready[count++] = Source::Events;
  }
  if (closed_ || !errors_.empty()) {
    ready[count++] = Source::Errors;
  }
  // count >= 1: the wait ends only on a stop request or when a stream is ready.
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
  // Held to the end, so a second caller returns only after the first has joined the reader and
  // released the descriptors.
  const std::lock_guard closing(closeMu_);
  {
    const std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    // Set under mu_, which Add and the push functions also take: from here on nothing is
    // registered or queued. Undelivered items are dropped.
    closed_ = true;
    events_.clear();
    errors_.clear();
    ready_.notify_all();
  }
  // mu_ must be free by now, because the reader may need it to finish its current record before it
  // sees the wakeup.
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wakeup_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  // Closing the inotify descriptor ends every watch.
  inotify_.reset();
  wakeup_.reset();
}

// Called on the reader thread without mu_ held, since it takes the lock itself. An event that
// arrives after Close is discarded.
void Watcher::pushEvent(WatchEvent event) {
  const std::lock_guard lock(mu_);
  if (!closed_) {
    events_.push_back(std::move(event));
    ready_.notify_all();
  }
}

void Watcher::pushError(Error error) {
  const std::lock_guard lock(mu_);
  if (!closed_) {
    errors_.push_back(std::move(error));
    ready_.notify_all();
  }
}

void Watcher::readLoop() {
  std::string buffer(readBufferSize, '\0');
  std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {wakeup_.get(), POLLIN, 0}}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      pushError(Error::fromErrno("poll inotify", errno));
      return;
    }
    // Tested before the inotify descriptor, so a steady flow of events cannot delay the stop.
    if (fds[1].revents != 0) {
      return; // Close asked us to stop
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (!drainInotify(buffer)) {
        return;
      }
    } else if (fds[0].revents != 0) {
      pushError(Error("inotify descriptor failed"));
      return;
    }
  }
}

// Reads until the non-blocking descriptor reports EAGAIN, which means empty and returns true.
// False means a read failed and its error is already queued.
bool Watcher::drainInotify(std::string &buffer) {
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        return true;
      }
      pushError(Error::fromErrno("read inotify", errno));
      return false;
    }
    std::size_t offset = 0;
    // One read can return several records of varying length; each step advances by the header plus
    // the name field.
    while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      inotify_event header{};
      // Copied out rather than cast: the name that follows sets no alignment guarantee we rely on.
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      const char *nameStart = buffer.data() + offset + sizeof header;
      // header.len counts the padding NULs too: "a.json" may come with a length of 16, and strnlen
      // cuts it back to 6. A length of 0 gives an empty entry, meaning the directory itself.
      const std::string_view entry(nameStart, ::strnlen(nameStart, header.len));
      offset += sizeof header + header.len;

      // Handled before the lookup, because an overflow record has descriptor -1 and belongs to no
      // directory.
      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        pushError(Error("inotify event queue overflowed"));
        continue;
      }
      std::string dir;
      {
        const std::lock_guard lock(mu_);
        const auto it = dirs_.find(header.wd);
        if (it == dirs_.end()) {
          continue; // a watch that has just ended
        }
        // The kernel sends IN_IGNORED as the last record of a watch, so this is where the map
        // entry can go. Removing the watch after a move, below, leads here as well.
        if ((header.mask & IN_IGNORED) != 0) {
          dirs_.erase(it);
          continue;
        }
        // Copied while locked, because pushEvent takes mu_ again and so has to run after this
        // block.
        dir = it->second;
        if ((header.mask & IN_MOVE_SELF) != 0) {
          // The directory now lives elsewhere; events from it would carry a path that no
          // longer names it, so stop watching it.
          ::inotify_rm_watch(inotify_.get(), header.wd);
        }
      }
      const std::uint32_t op = opsOf(header.mask);
      // Some records carry no bit that opsOf maps, such as IN_UNMOUNT, and produce no event.
      if (op != 0) {
        pushEvent(WatchEvent{entryPath(dir, entry), op});
      }
    }
  }
}

} // namespace orvex
