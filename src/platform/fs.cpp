#include "platform/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex::fs {

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

// Ownership is given up first, so the descriptor is not closed a second time later. EINTR counts
// as success because Linux has already released the descriptor by then, and a retry could close
// one that another thread has just opened.
Status Fd::close(std::string_view path) {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return failErrno("close " + std::string(path), errno);
  }
  return {};
}

Result<Fd> Open(const std::string &path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC is added for all callers, so the descriptor does not leak into programs started
    // later.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return failErrno("open " + path, errno);
  }
  return Fd(fd);
}

Result<std::string> ReadFile(const std::string &path) {
  TRY_ASSIGN(Fd fd, Open(path, O_RDONLY));
  return ReadAll(fd.get(), path);
}

Result<std::string> ReadAll(int fd, const std::string &path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    TRY_ASSIGN(const std::size_t n, ReadSome(fd, buffer, sizeof buffer, path));
    if (n == 0) {
      return content;
    }
    content.append(buffer, n);
  }
}

Status WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failErrno("write " + std::string(path), errno);
    }
    // A write may take only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return fail("cannot draw random bytes");
  }
  static constexpr char Hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (const unsigned char byte : random) {
    // High half first, two digits a byte: 0x3f becomes "3f".
    text += Hex[byte >> 4];
    text += Hex[byte & 0x0f];
  }
  return text;
}

// O_EXCL makes the creation fail if the name exists, so an existing file is never opened. Such a
// clash draws a new suffix of 16 hex digits; other errors end the loop.
Result<UniqueFile> CreateUnique(const std::string &prefix, unsigned mode) {
  for (;;) {
    TRY_ASSIGN(const std::string suffix, RandomHex(8));
    std::string path = prefix + suffix;
    auto opened = Open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      return UniqueFile{std::move(*opened), std::move(path)};
    }
    if (errnoOf(opened.error()) != EEXIST) {
      return fail(opened.error());
    }
  }
}

// pread with its own offset starts at the beginning of the file and leaves the descriptor's
// position alone. The view passed to `each` is valid only during that call, as the next read
// overwrites the buffer. An error from `each` stops the reading and is returned.
Status ReadChunks(int fd, const std::string &path,
                  const std::function<Status(std::string_view)> &each) {
  std::string chunk(64 * 1024, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failErrno("read " + path, errno);
    }
    if (n == 0) {
      return {};
    }
    TRY(each(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
    offset += n;
  }
}

// Succeeds at once if the directory exists; otherwise it calls itself for the parent and then
// makes the last level. For "/a/b//", end drops to 4, slash is 2 and the parent is "/a".
Status EnsureDir(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return {};
    }
    return failErrno("mkdir " + path, ENOTDIR);
  }
  // Create the parents first; a trailing "/" or repeated "/" only shortens the walk.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') {
    --slash;
  }
  // No slash, or only the leading one, means there is no parent to create, which ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    TRY(EnsureDir(path.substr(0, slash)));
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno.
    const int code = errno;
    // Lost a race with another creator, or the path ends in "/." and so on: fine if a directory.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return {};
    }
    return failErrno("mkdir " + path, code);
  }
  return {};
}

Result<struct stat> Stat(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  return info;
}

Result<struct stat> LinkStat(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return failErrno("lstat " + path, errno);
  }
  return info;
}

Result<struct stat> LinkStatAt(int dirFd, const std::string &name) {
  struct stat info {};
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return failErrno("fstatat " + name, errno);
  }
  return info;
}

Result<struct stat> FileStat(int fd, const std::string &path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  return info;
}

const char *KindName(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "directory";
  }
  if (S_ISFIFO(mode)) {
    return "fifo";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  return "special file";
}

Status Sync(int fd, const std::string &path) {
  if (::fsync(fd) != 0) {
    return failErrno("sync " + path, errno);
  }
  return {};
}

Result<std::size_t> ReadSome(int fd, char *buffer, std::size_t size, const std::string &path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return failErrno("read " + path, errno);
    }
  }
}

Result<std::size_t> ReadSomeAt(int fd, char *buffer, std::size_t size, std::uint64_t offset,
                               const std::string &path) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return failErrno("read " + path, errno);
    }
  }
}

Status Unlink(const std::string &path) {
  if (::unlink(path.c_str()) != 0) {
    return failErrno("unlink " + path, errno);
  }
  return {};
}

} // namespace orvex::fs
