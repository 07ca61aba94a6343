// The checks of an update that need no download: the built-in key, the manifest's
// signature and form, and version numbers.
#include "internal/update.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <optional>

namespace orvex {
namespace {

// Both sizes count raw bytes and are compared only after base64 decoding. The key's 32 bytes
// arrive as 44 characters, the signature's 64 as 88.
constexpr std::size_t PublicKeySize = 32;
constexpr std::size_t SignatureSize = 64;

// Only the end is trimmed, so a key or signature may carry a final line end; a blank in front or
// in the middle stays and fails the decoding.
std::string_view trimTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Maps a character to its 6-bit value, or -1 for anything outside the alphabet. '=' is also -1, so
// padding in a wrong place is refused.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Strict standard base64 with padding; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes this test and decodes to no bytes; the callers' size checks refuse that.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding counts as zero bits, and only in the last group. With "TWE=" padding is 1, so just
      // j = 3 is exempt from the alphabet.
      const bool isPadding = last && j >= 4 - padding;
      const int value = isPadding ? 0 : base64Value(text[i + j]);
      if (value < 0) {
        return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Drops the bytes that padding stands for: "TWE=" makes the group 0x4D6100, and count = 2
    // keeps 0x4D and 0x61, "Ma".
    const std::size_t count = last ? 3 - padding : 3;
    for (std::size_t j = 0; j < count; ++j) {
      bytes.push_back(static_cast<char>(group >> (16 - 8 * j) & 0xff));
    }
  }
  return bytes;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// Empty and malformed keys fail with different messages, so a build without a key can be told from
// one with a bad key. The caller owns the returned key.
Result<Pkey> loadPublicKey(std::string_view publicKey) {
  publicKey = trimTrailingSpace(publicKey);
  if (publicKey.empty()) {
    return fail("no update verification key is built into this program");
  }
  const auto raw = decodeBase64(publicKey);
  if (!raw || raw->size() != PublicKeySize) {
    return fail("the update verification key is invalid");
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char *>(raw->data()),
                                       raw->size()));
  if (key == nullptr) {
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // failure of a later call.
    ERR_clear_error();
    return fail("the update verification key is invalid");
  }
  return key;
}

// Borrows `key`, which must stay alive for the call. The message is taken byte for byte,
// untrimmed, unlike the signature text.
Status verifyWithKey(std::string_view message, std::string_view signatureText, EVP_PKEY *key) {
  const auto signature = decodeBase64(trimTrailingSpace(signatureText));
  if (!signature) {
    return fail("signature is malformed: not base64");
  }
  if (signature->size() != SignatureSize) {
    return fail("signature is malformed: " + std::to_string(signature->size()) +
                " bytes instead of " + std::to_string(SignatureSize));
  }
  MdContext context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest type must be null, and the message has to go
  // through the one-shot call below rather than in pieces.
  if (context == nullptr ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return fail("signature check could not be set up");
  }
  const int verified = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char *>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char *>(message.data()), message.size());
  ERR_clear_error();
  // OpenSSL returns 1 only for a match; 0 and negative values are both failures, so testing for
  // non-zero would accept errors.
  if (verified != 1) {
    return fail("signature does not match the manifest");
  }
  return {};
}

constexpr std::string_view ManifestFormat = "orvex-connect-update 1";
constexpr std::size_t DigestDigits = 64;

// A decimal number without leading zeros (a lone "0" is fine) that fits `Number`.
template <class Number> std::optional<Number> parseDecimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so "12x" is caught only
  // by the end check. A value too large for `Number`, such as 4294967296 for 32 bits, sets the
  // error.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// True for empty text; ParseManifest checks the length first.
bool isLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

} // namespace

std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  if (!text.starts_with('v')) {
    return std::nullopt;
  }
  text.remove_prefix(1);
  std::uint32_t parts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    const auto number = parseDecimal<std::uint32_t>(text.substr(0, dot));
    if (!number) {
      return std::nullopt;
    }
    parts[i] = *number;
    // No dot follows the patch, so skipping one there would run past the end of the view.
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return SemanticVersion{.major = parts[0], .minor = parts[1], .patch = parts[2]};
}

Result<UpdateManifest> ParseManifest(std::string_view text) {
  constexpr std::string_view Names[] = {"", "version", "architecture", "size", "sha256"};
  // Views into the caller's text, indexed by line; entry 0 stays unused because the format line is
  // compared whole.
  std::string_view values[5];
  for (std::size_t line = 0; line < 5; ++line) {
    const std::size_t end = text.find('\n');
    // A last line without its line feed does not count, so five lines lacking the final one are
    // reported as 4.
    if (end == std::string_view::npos) {
      return fail("manifest is malformed: " + std::to_string(line) +
                  " complete lines instead of 5");
    }
    const std::string_view content = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line == 0) {
      if (content != ManifestFormat) {
        return fail("manifest is malformed: it does not start with \"" +
                    std::string(ManifestFormat) + "\"");
      }
      continue;
    }
    // The prefix holds exactly one blank; a second one, or a carriage return at the end, stays in
    // the value.
    const std::string prefix = std::string(Names[line]) + " ";
    if (!content.starts_with(prefix)) {
      return fail("manifest is malformed: line " + std::to_string(line + 1) + " is not \"" +
                  std::string(Names[line]) + " ...\"");
    }
    values[line] = content.substr(prefix.size());
  }
  if (!text.empty()) {
    return fail("manifest is malformed: text after the fifth line");
  }
  UpdateManifest manifest;
  // Parsed only to check the form; the manifest keeps the text. Without leading zeros each version
  // has one spelling.
  if (!ParseSemanticVersion(values[1])) {
    return fail("manifest is malformed: version is not vMAJOR.MINOR.PATCH");
  }
  manifest.version = values[1];
  if (values[2].empty()) {
    return fail("manifest is malformed: architecture is empty");
  }
  manifest.architecture = values[2];
  const auto size = parseDecimal<std::uint64_t>(values[3]);
  if (!size) {
    return fail("manifest is malformed: size is not a decimal number");
  }
  manifest.size = *size;
  if (values[4].size() != DigestDigits || !isLowerHex(values[4])) {
    return fail("manifest is malformed: sha256 is not 64 lower-case hexadecimal digits");
  }
  manifest.sha256 = values[4];
  return manifest;
}

Status CheckPublicKey(std::string_view publicKey) {
  TRY(loadPublicKey(publicKey));
  return {};
}

Status VerifySignature(std::string_view message, std::string_view signatureText,
                       std::string_view publicKey) {
  // The key is loaded before the signature is looked at, so a missing key is reported whatever the
  // signature holds.
  TRY_ASSIGN(const Pkey key, loadPublicKey(publicKey));
  return verifyWithKey(message, signatureText, key.get());
}

} // namespace orvex
