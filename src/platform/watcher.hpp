// A directory watcher over Linux inotify: direct entries of registered directories, not
// recursive. Knows nothing of what the daemon does with the events.
#pragma once

#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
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

// What Watcher::Next found.
struct WatchItem {
  enum class Kind {
    Event,     // `event` holds the next event of the event stream
    Error,     // `error` holds the next error of the error stream
    Closed,    // the watcher was closed; both streams are closed
    Cancelled, // the stop token was triggered
  };
  Kind kind = Kind::Closed;
  WatchEvent event;
  std::optional<Error> error;
};

// No thread of its own: an event loop watches fd() and calls Drain, or a single consumer
// blocks in Next.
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

  // Readable when the kernel has events waiting.
  int fd() const { return inotify_.get(); }

  // Reads what the kernel has queued, without blocking, and hands every event and error to
  // `sink` in order. Does nothing after Close.
  void Drain(const std::function<void(WatchItem)> &sink);

  // Blocks until one of three sources is ready: the event stream, the error stream, or
  // `stop`. When several are ready one is picked at random, each with the same chance, so
  // queued events may still be handed out after `stop` was triggered, and neither stream can
  // starve the other. After Close both streams report Closed. Meant for one consumer thread.
  WatchItem Next(std::stop_token stop);

  // Ends all watches and closes both streams, waking a blocked Next. Nothing else closes the
  // streams. Idempotent; safe from any thread.
  void Close();

private:
  Watcher(fs::Fd inotify, fs::Fd wakeup);
  // Reads the kernel's queue into events_ and errors_; false when the descriptor failed.
  void readAvailable(std::string &buffer);

  fs::Fd inotify_;
  fs::Fd wakeup_; // an eventfd: written by Close and by a stop request to wake Next

  std::mutex mu_;                   // guards every field below
  std::map<int, std::string> dirs_; // watch descriptor -> directory as registered
  std::deque<WatchEvent> events_;
  std::deque<Error> errors_;
  bool closed_ = false;
  bool failed_ = false; // the descriptor reported an error once; it is not read again
  std::minstd_rand random_;
};

} // namespace orvex
