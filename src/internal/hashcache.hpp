// Remembers, per path, the SHA-256 of the content last let through for upload.
#pragma once

#include "internal/upload_queue.hpp"
#include "platform/error.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvex {

// In memory only, for the life of the process. Safe for concurrent use.
class HashCache : public ContentCheck {
public:
  // True unless the file's content has the digest stored for `path`; stores the new digest
  // whenever the file could be hashed. An unreadable file counts as changed (logged as WARN)
  // and leaves the stored digest alone. Reads the file without holding the lock.
  bool Changed(const std::string &path);
  // The same decision for a digest computed elsewhere (or the error that prevented it).
  bool Changed(const std::string &path, const Result<std::string> &digest) override;
  // Forgets `path`; a path never stored is fine.
  void Remove(const std::string &path);

private:
  std::mutex mu_; // guards hashes_
  std::unordered_map<std::string, std::string> hashes_;
};

std::unique_ptr<HashCache> NewHashCache();

// The SHA-256 of the file's content as 64 lower-case hex digits, read in chunks.
Result<std::string> hashFile(const std::string &path);

} // namespace orvex
