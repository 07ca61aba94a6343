// Ed25519 signing for tests of update: keys made per test, and the fixed key pair that the
// test executable (orvex-connect-test-key) trusts.
#pragma once

#include "internal/settings.hpp"

#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace orvex::testing {

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

// The raw 32-byte private key (base64) whose public half the test executable has built in.
// It signs nothing but test builds.
inline constexpr std::string_view kTestUpdatePrivateKey =
    "mnBobzvNPc7cFMMxEl5rFcMw5XSwL9pv2PibN2WYgg0=";
inline constexpr std::string_view kTestUpdatePublicKey = ORVEX_TEST_UPDATE_PUBLIC_KEY;
inline constexpr std::string_view kTestPackageBaseUrl = ORVEX_TEST_PACKAGE_BASE_URL;

// The SHA-256 of `bytes`, as lower-case hexadecimal.
std::string Sha256Hex(std::string_view bytes);

// The manifest text a publisher signs, written out here field by field; and the one that
// names `build` as it is.
std::string ManifestText(std::string_view version, std::uint64_t size, std::string_view sha256,
                         std::string_view architecture = Architecture);
std::string ManifestFor(std::string_view version, std::string_view build);

class SigningKey {
public:
  // A fresh key pair.
  SigningKey();
  // The pair of a raw private key given as base64.
  explicit SigningKey(std::string_view privateKeyBase64);

  // Base64 of the raw public key, the form the program has built in.
  std::string publicKey() const;
  // The raw 64-byte signature of `message`.
  std::string signRaw(std::string_view message) const;
  // The published signature file's text: base64 and a line end.
  std::string sign(std::string_view message) const { return Base64(signRaw(message)) + "\n"; }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

} // namespace orvex::testing
