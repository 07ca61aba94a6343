// A directory watcher over Linux inotify: direct entries of registered directories, not
// recursive. Knows nothing of what the daemon does with the events.
#pragma once

#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orvex {

inline constexpr std::uint32_t OpCreate = 1;      // created, or moved into the directory
inline constexpr std::uint32_t OpWrite = 2;       // content modified
inline constexpr std::uint32_t OpRemove = 4;      // deleted
inline constexpr std::uint32_t OpRename = 8;      // moved away from its name
inline constexpr std::uint32_t OpChmod = 16;      // attributes changed
inline constexpr std::uint32_t OpCloseWrite = 32; // a writer closed it

// One change: `name` is the directory path as registered, "/", and the entry's name.
struct WatchEvent {
  std::string name;
  std::uint32_t op = 0;
};

// Detail of the error reported when the kernel's event queue overflowed and events were lost.
struct Overflow {};

// One thing Drain found: a change, or an error of the watch (such as an Overflow).
struct WatchItem {
  enum class Kind {
    Event, // `event` holds the change
    Error, // `error` holds the error
  };
  Kind kind = Kind::Event;
  WatchEvent event;
  std::optional<Error> error;
};

// No thread of its own: the event loop watches fd() and calls Drain when it is readable. Used
// from that one thread only.
class Watcher {
public:
  static Result<std::unique_ptr<Watcher>> Create();
  ~Watcher(); // closes
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  // Watches the direct entries of directory `dir`. Fails when it is missing or no directory,
  // or when the system's limit on watches is reached. Entries of its subdirectories are not
  // reported; creating a subdirectory is.
  Status Add(const std::string &dir);

  // How an event names an entry of a watched directory: the directory as it was added, "/",
  // and the entry's name.
  static std::string EntryPath(std::string_view dir, std::string_view entry);

  // Readable when the kernel has events waiting.
  int fd() const { return inotify_.get(); }

  // Reads what the kernel has queued, without blocking, and hands every event and error to
  // `sink` in the kernel's order, so an overflow is reported before the events that came after
  // it. `sink` may call Add or Close. Does nothing after Close.
  void Drain(const std::function<void(WatchItem)> &sink);

  // Ends all watches: nothing is reported afterwards. Idempotent.
  void Close();

private:
  explicit Watcher(fs::Fd inotify);

  fs::Fd inotify_;
  std::map<int, std::string> dirs_; // watch descriptor -> directory as registered
  bool closed_ = false;
  bool failed_ = false; // the descriptor reported an error once; it is not read again
};

} // namespace orvex
