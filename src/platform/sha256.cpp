#include "platform/sha256.hpp"

#include "platform/fs.hpp"

#include <openssl/evp.h>

namespace orvex {

struct Sha256::Context {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (context_->ok) {
    context_->ok = EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) == 1;
  }
}

Result<std::string> Sha256::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!context_->ok || EVP_DigestFinal_ex(context_->md, digest, &length) != 1) {
    return fail("sha-256 failed");
  }
  context_->ok = false;
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0f]);
  }
  return hex;
}

Result<std::string> Sha256OfFile(int fd, const std::string &path, std::string *content) {
  Sha256 sha;
  TRY(fs::ReadChunks(fd, path, [&](std::string_view piece) -> Status {
    sha.Update(piece);
    if (content != nullptr) {
      content->append(piece);
    }
    return {};
  }));
  return sha.Finish();
}

} // namespace orvex
