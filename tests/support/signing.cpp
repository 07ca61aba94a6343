/*
 * Produces the inputs of an update test with OpenSSL: a manifest text describing a build, and an
 * Ed25519 signature over that text in base64. ManifestFor() measures and hashes the build, and
 * SigningKey signs the resulting string. A key is either generated or loaded from raw base64, and
 * publicKey() gives the half to verify with.
 */
#include "support/signing.hpp"

#include "platform/sha256.hpp"

#include <stdexcept>

namespace orvex::testing {

std::string Base64(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL: 32 bytes
  // need 4 * 11 + 1 = 45. The resize below drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                     reinterpret_cast<const unsigned char *>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
  if (key_ == nullptr) {
    throw std::runtime_error("Ed25519 key generation failed");
  }
}

// key_ starts out null but with its deleter set, so the reset below can hand it the key to own.
SigningKey::SigningKey(std::string_view privateKeyBase64) : key_(nullptr, EVP_PKEY_free) {
  // A 32-byte key is 44 characters of base64, which decode to 33 bytes with the padding counted;
  // the first 32 are the key.
  unsigned char raw[48];
  const int length =
      EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(privateKeyBase64.data()),
                      static_cast<int>(privateKeyBase64.size()));
  // EVP_DecodeBlock counts the padding bytes too.
  if (length < 32) {
    throw std::runtime_error("test private key is not base64 of 32 bytes");
  }
  key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, 32));
  if (key_ == nullptr) {
    throw std::runtime_error("test private key is not an Ed25519 key");
  }
}

std::string SigningKey::publicKey() const {
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char *>(raw.data()), &length);
  return Base64(raw.substr(0, length));
}

std::string SigningKey::signRaw(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes in whole through EVP_DigestSign, not in pieces.
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                 reinterpret_cast<const unsigned char *>(message.data()), message.size());
  signature.resize(length);
  return signature;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.Finish().value();
}

// A signature covers these exact bytes, so the field order, the single spaces and the final line
// end all count.
std::string ManifestText(std::string_view version, std::uint64_t size, std::string_view sha256,
                         std::string_view architecture) {
  return "orvex-connect-update 1\nversion " + std::string(version) + "\narchitecture " +
         std::string(architecture) + "\nsize " + std::to_string(size) + "\nsha256 " +
         std::string(sha256) + "\n";
}

// Size and hash come from the same bytes and so agree; a manifest that contradicts its build takes
// ManifestText() directly.
std::string ManifestFor(std::string_view version, std::string_view build) {
  return ManifestText(version, build.size(), Sha256Hex(build));
}

} // namespace orvex::testing
