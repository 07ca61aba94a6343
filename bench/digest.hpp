// SHA-256 over bytes that arrive in pieces, as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace orvex::bench {

class Sha256 {
public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }

  void update(const void *data, std::size_t length) {
    EVP_DigestUpdate(context_.get(), data, length);
  }
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything given so far; the object is spent afterwards.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
      text += kDigits[digest[i] >> 4];
      text += kDigits[digest[i] & 15];
    }
    return text;
  }

  static std::string of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
  }

private:
  struct Free {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

} // namespace orvex::bench
