// Self-update: download a build whose signed manifest names its version, size and SHA-256,
// verify it while it streams to a temporary file, swap it in, restart the service.
#pragma once

#include "internal/settings.hpp"
#include "internal/systemctl.hpp"
#include "platform/error.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The package server's base URL, fixed when the program is built.
extern const std::string_view PackageBaseUrl;

// Base64 of the raw Ed25519 key that signs published manifests, fixed when the program is
// built; empty when the build has none, and then every update is refused.
extern const std::string_view UpdatePublicKey;

// Everything an update touches; the defaults are the installed program's. Tests replace them.
struct UpdateSetup {
  std::string executablePath{ExecutablePath};
  std::string temporaryPath = std::string(ExecutablePath) + ".tmp";
  std::string packageBaseUrl{PackageBaseUrl};
  std::string publicKey{UpdatePublicKey};
  std::string curl{"curl"};
  std::string systemctl{SystemctlProgram};
  // The version this program reports; a signed build older than it needs --version.
  std::string runningVersion{Version};
  // How long the downloaded build may take to answer "version".
  std::chrono::milliseconds startCheckLimit{std::chrono::seconds(10)};
  // How long a download may go without a byte arriving before it is given up.
  std::chrono::milliseconds stallLimit{UpdateStallLimit};
  // The largest build accepted.
  std::uint64_t maxBuildSize = MaxUpdateSize;
};

// "<base>/<version>/orvex-connect-<architecture>"; the version is used as given. The manifest
// is published beside the build as "<build URL>.manifest", its signature as
// "<build URL>.manifest.sig".
std::string DownloadURL(std::string_view baseUrl, std::string_view version,
                        std::string_view architecture);

// What a signed manifest says about one published build. Its text is exactly five lines, each
// ended by a line feed (no carriage return, no blank or extra line, fields in this order,
// one blank between name and value):
//   orvex-connect-update 1
//   version v1.4.0                (vMAJOR.MINOR.PATCH, decimal, no leading zeros)
//   architecture arm64
//   size 7340032                  (the build's length in bytes, decimal, no leading zeros)
//   sha256 <64 lower-case hexadecimal digits of the build's SHA-256>
// The signature file holds base64 of the 64-byte Ed25519 signature over those exact bytes.
struct UpdateManifest {
  std::string version;
  std::string architecture;
  std::uint64_t size = 0;
  std::string sha256;
};

// Parses a manifest's text; anything but the exact form above is an error saying what is wrong.
Result<UpdateManifest> ParseManifest(std::string_view text);

// vMAJOR.MINOR.PATCH, compared number by number.
struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const SemanticVersion &) const = default;
};
std::optional<SemanticVersion> ParseSemanticVersion(std::string_view text);

// Checks that `signatureText` (base64 of a 64-byte Ed25519 signature, an optional line end
// after it) signs exactly `message` under `publicKey` (base64 of the raw 32-byte key).
Status VerifySignature(std::string_view message, std::string_view signatureText,
                       std::string_view publicKey);

// Checks that `publicKey` is a usable verification key ("no update verification key is built
// into this program" when it is empty).
Status CheckPublicKey(std::string_view publicKey);

// Checks what the downloaded build printed for "version": its first line must name `version`
// ("orvex-connect Version: <version>"), or any version when `version` is "latest".
Status CheckReportedVersion(std::string_view output, std::string_view version);

// The limits of one download.
struct FetchLimits {
  std::chrono::milliseconds stall;
  std::uint64_t maxBytes;
};

// Runs curl ("--fail", "--show-error", "-L", "-o", "-", url) and hands what it writes, piece by
// piece, to `each`; nothing is held beyond one piece. Gives up, ending curl, when no byte
// arrives for `limits.stall`, when more than `limits.maxBytes` arrive, or when `each` fails.
Status FetchStreamed(const std::string &curl, const std::string &url, const FetchLimits &limits,
                     const std::function<Status(std::string_view)> &each);

// Downloads `version` ("latest" when empty) for this build's architecture: the manifest and its
// signature first, checked against the built-in key, the version asked for and the running
// version (never older unless `version` names it), then the build, streamed to the temporary
// file and checked against the manifest's size and SHA-256. It makes sure the build starts and
// reports the signed version, replaces the executable and restarts the service. Every outcome
// is printed to `out`; the installed executable is only replaced by a verified build that
// starts, and no temporary file is left behind. Returns false when it printed a failure (a
// failed restart is only a warning: the new build is installed).
[[nodiscard]] bool RunUpdate(std::string_view version, const UpdateSetup &setup = {},
                             std::ostream &out = std::cout);

} // namespace orvex
