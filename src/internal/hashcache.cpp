#include "internal/hashcache.hpp"

#include "internal/fs.hpp"
#include "internal/log.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

Error openSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  std::string message(what);
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  ERR_clear_error();
  return Error(std::move(message));
}

std::string toHex(const unsigned char *bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0f]);
  }
  return hex;
}

} // namespace

Result<std::string> hashFile(const std::string &path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer and hang the expiry thread.
  TRY_ASSIGN(fs::Fd file, fs::Open(path, O_RDONLY | O_NONBLOCK));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return failErrno("stat " + path, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return failErrno("read " + path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  const DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(openSslError("sha-256 init"));
  }
  std::vector<unsigned char> chunk(chunkSize);
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failErrno("read " + path, errno);
    }
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
      return fail(openSslError("sha-256 update"));
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return fail(openSslError("sha-256 final"));
  }
  TRY(file.close(path));
  return toHex(digest.data(), length);
}

bool HashCache::Changed(const std::string &path) {
  return Note(path, hashFile(path));
}

bool HashCache::Note(const std::string &path, const Result<std::string> &digest) {
  if (!digest) {
    log::Warn("HashCache: failed to hash file, assuming changed",
              {{"file", path}, {"error", digest.error()}});
    return true;
  }
  const std::lock_guard lock(mu_);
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
