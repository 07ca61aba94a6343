#include "platform/watcher.hpp"

#include <cerrno>
#include <cstring>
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

// Built member by member: g++ 12 takes a braced empty event for an uninitialised string.
WatchItem errorItem(Error error) {
  WatchItem item;
  item.kind = WatchItem::Kind::Error;
  item.error = std::move(error);
  return item;
}

} // namespace

Watcher::Watcher(fs::Fd inotify) : inotify_(std::move(inotify)) {}

Watcher::~Watcher() {
  Close();
}

Result<std::unique_ptr<Watcher>> Watcher::Create() {
  fs::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify.valid()) {
    return failErrno("inotify_init1", errno);
  }
  return std::unique_ptr<Watcher>(new Watcher(std::move(inotify)));
}

Status Watcher::Add(const std::string &dir) {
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

void Watcher::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  // The descriptor stays open until destruction, so the loop never watches a closed (or
  // reused) number; removing the watches ends the events.
  for (const auto &[wd, dir] : dirs_) {
    ::inotify_rm_watch(inotify_.get(), wd);
  }
  dirs_.clear();
}

std::string Watcher::EntryPath(std::string_view dir, std::string_view entry) {
  std::string path(dir);
  if (entry.empty()) {
    return path; // an event about the watched directory itself
  }
  if (path.empty() || path.back() != '/') {
    path.push_back('/');
  }
  path.append(entry);
  return path;
}

void Watcher::Drain(const std::function<void(WatchItem)> &sink) {
  std::string buffer(readBufferSize, '\0');
  while (!closed_ && !failed_) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        failed_ = true;
        sink(errorItem(Error::fromErrno("read inotify", errno)));
      }
      return;
    }
    std::size_t offset = 0;
    while (!closed_ && offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      inotify_event header{};
      // Copied out rather than cast: the name that follows sets no alignment guarantee we rely on.
      std::memcpy(&header, buffer.data() + offset, sizeof header);
      const char *nameStart = buffer.data() + offset + sizeof header;
      const std::string_view entry(nameStart, ::strnlen(nameStart, header.len));
      offset += sizeof header + header.len;

      if ((header.mask & IN_Q_OVERFLOW) != 0) {
        sink(errorItem(Error("inotify event queue overflowed").withDetail(Overflow{})));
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
      if ((header.mask & IN_MOVE_SELF) != 0) {
        // The directory now lives elsewhere; events from it would carry a path that no
        // longer names it, so stop watching it.
        ::inotify_rm_watch(inotify_.get(), header.wd);
      }
      // Built before the sink runs: it may add a watch, which changes dirs_.
      WatchEvent event{Watcher::EntryPath(it->second, entry), opsOf(header.mask)};
      if (event.op != 0) {
        sink(WatchItem{WatchItem::Kind::Event, std::move(event), std::nullopt});
      }
    }
  }
}

} // namespace orvex
