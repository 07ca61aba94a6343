// Self-update: download a signed build with curl, verify it, swap it in, restart the service.
#pragma once

#include "internal/settings.hpp"
#include "internal/systemctl.hpp"
#include "platform/error.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

namespace orvex {

// The package server's base URL, fixed when the program is built.
extern const std::string_view PackageBaseUrl;

// Base64 of the raw Ed25519 key that signs published builds, fixed when the program is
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
  // How long the downloaded build may take to answer "version".
  std::chrono::milliseconds startCheckLimit{std::chrono::seconds(10)};
};

// "<base>/<version>/orvex-connect-<architecture>"; the version is used as given.
std::string DownloadURL(std::string_view baseUrl, std::string_view version,
                        std::string_view architecture);

// Checks that `signatureText` (base64 of a 64-byte Ed25519 signature, an optional line end
// after it) signs exactly `build` under `publicKey` (base64 of the raw 32-byte key).
Status VerifyBuildSignature(std::string_view build, std::string_view signatureText,
                            std::string_view publicKey);

// Checks what the downloaded build printed for "version": its first line must name `version`
// ("orvex-connect Version: <version>"), or any version when `version` is "latest".
Status CheckReportedVersion(std::string_view output, std::string_view version);

// Downloads `version` ("latest" when empty) for this build's architecture, verifies its
// signature, makes sure it starts and reports that version, replaces the executable and
// restarts the service. Every outcome is printed to `out`; the installed executable is only
// replaced by a verified build that starts, and no temporary file is left behind. Returns false
// when it printed a failure (a failed restart is only a warning: the new build is installed).
[[nodiscard]] bool RunUpdate(std::string_view version, const UpdateSetup &setup = {},
                             std::ostream &out = std::cout);

} // namespace orvex
