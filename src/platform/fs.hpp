// Thin file-system wrappers that return Result instead of setting errno.
#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

namespace orvex::fs {

// Owns one file descriptor; closes it on destruction.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and reports the result (a deferred write error shows here).
  Status close(std::string_view path);

private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; the error reads "open <path>: <reason>".
Result<Fd> Open(const std::string &path, int flags, unsigned mode = 0);

// Reads the whole file; and what is left of an open descriptor, to its end (`path` names it in
// errors).
Result<std::string> ReadFile(const std::string &path);
Result<std::string> ReadAll(int fd, const std::string &path);

// `bytes` bytes from the cryptographically secure source, as lower-case hexadecimal.
Result<std::string> RandomHex(std::size_t bytes);

// A new file created exclusively (never replacing one) at `prefix` + a random suffix.
struct UniqueFile {
  Fd fd;
  std::string path;
};
Result<UniqueFile> CreateUnique(const std::string &prefix, unsigned mode);

// Writes all bytes, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view bytes, std::string_view path);

// Reads `fd` from its start to its end in chunks (with pread, so its offset stays) and hands
// each to `each`; stops at the first error, its own or `each`'s. `path` names the file in errors.
Status ReadChunks(int fd, const std::string &path,
                  const std::function<Status(std::string_view)> &each);

// Creates `path` and missing parents with mode 0755 (before the umask). An existing
// directory is success; an existing non-directory is an error.
Status EnsureDir(const std::string &path);

// stat(2), following a link at `path`, and lstat(2), not following one; fstatat(2) with
// AT_SYMLINK_NOFOLLOW for a name in the directory `dirFd`. The error reads "stat <path>: ...".
Result<struct stat> Stat(const std::string &path);
Result<struct stat> LinkStat(const std::string &path);
Result<struct stat> LinkStatAt(int dirFd, const std::string &name);

// fstat(2) of an open descriptor (`path` names it in errors).
Result<struct stat> FileStat(int fd, const std::string &path);

// What a file that is not a regular one is, in lower case: "directory", "fifo", "socket",
// "character device", "block device", else "special file".
const char *KindName(mode_t mode);

// unlink(2).
Status Unlink(const std::string &path);

// fsync(2); the error reads "sync <path>: ...".
Status Sync(int fd, const std::string &path);

// One read(2), or pread(2) at `offset` when given, retried on EINTR: the bytes read, 0 at the
// end of the file.
Result<std::size_t> ReadSome(int fd, char *buffer, std::size_t size, const std::string &path);
Result<std::size_t> ReadSomeAt(int fd, char *buffer, std::size_t size, std::uint64_t offset,
                               const std::string &path);

} // namespace orvex::fs
