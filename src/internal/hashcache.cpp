/*
 * Decides whether a path's content differs from what was last let through, by hashing the file and
 * comparing digests under a mutex. The path-only overload hashes first and then hands the result
 * to the other, so a large file being read does not hold up callers asking about other paths.
 */
#include "internal/hashcache.hpp"

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/sha256.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
Result<std::string> hashFile(const std::string &path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer and hang the expiry thread.
  TRY_ASSIGN(fs::Fd file, fs::Open(path, O_RDONLY | O_NONBLOCK));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  // Checked on the open descriptor, so what is tested is what gets read. A FIFO, opened without
  // waiting, is turned away here.
  if (!S_ISREG(info.st_mode)) {
    return failErrno("read " + path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  TRY_ASSIGN(const std::string digest, Sha256OfFile(file.get(), path));
  TRY(file.close(path));
  return digest;
}

bool HashCache::Changed(const std::string &path) {
  return Changed(path, hashFile(path));
}

bool HashCache::Changed(const std::string &path, const Result<std::string> &digest) {
  if (!digest) {
    log::Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", digest.error()}});
    return true;
  }
  const std::lock_guard lock(mu_);
  // An existing entry is left untouched, so the old digest is still there to compare below.
  auto [it, inserted] = hashes_.try_emplace(path, *digest);
  if (inserted) {
    return true;
  }
  const bool same = it->second == *digest;
  it->second = *digest;
  if (same) {
    log::Debug("HashCache: content unchanged, skipping", {{"file", path}, {"hash", it->second}});
    return false;
  }
  return true;
}

void HashCache::Remove(const std::string &path) {
  const std::lock_guard lock(mu_);
  hashes_.erase(path);
}

std::unique_ptr<HashCache> NewHashCache() {
  return std::make_unique<HashCache>();
}

} // namespace orvex
