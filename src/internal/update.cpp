/*
 * Replaces the installed program with a downloaded build and restarts its service. RunUpdate
 * drives the steps in a fixed order: fetch the build and its signature, verify, make executable,
 * trial run, rename, restart. A failure before the rename returns false and leaves the installed
 * executable as it was. The steps are tied together by setup.temporaryPath, which is downloaded
 * to, read for verification, executed and finally renamed. Helpers hand errors back as Status or
 * Result, and RunUpdate turns them into printed lines.
 */
#include "internal/update.hpp"

#include "platform/fs.hpp"
#include "platform/process.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

// Raw Ed25519 sizes, checked after decoding. In base64 the key takes 44 characters and the
// signature 88.
constexpr std::size_t PublicKeySize = 32;
constexpr std::size_t SignatureSize = 64;

void printLine(std::ostream &out, std::string_view line) {
  // Flushed at once so the lines keep their order with curl's messages on the terminal.
  out << line << '\n' << std::flush;
}

// Returns a view into the caller's text, so that text must outlive it. Needed because decodeBase64
// accepts no whitespace: an 88-character signature with a line feed would be 89 long and fail its
// length check.
std::string_view trimTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// '=' gives -1 like any other foreign character, so padding passes only where decodeBase64 skips
// this lookup.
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
  // Empty text passes this check and decodes to an empty string; the callers' size checks refuse
  // that.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // Only the last two characters can count as padding: "QUI=" gives 1, "QQ==" gives 2. An '='
  // anywhere else reaches base64Value and fails the whole text.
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
      const bool isPadding = last && j >= 4 - padding;
      const int value = isPadding ? 0 : base64Value(text[i + j]);
      if (value < 0) {
        return std::nullopt;
      }
      // Four 6-bit values fill 24 bits: "QUJD" is 16, 20, 9, 3, which makes 0x414243, or "ABC".
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Each padding character stands for one byte fewer. "QQ==" makes the group 0x410000 with a
    // count of 1, so only the top byte, 'A', is kept.
    const std::size_t count = last ? 3 - padding : 3;
    for (std::size_t j = 0; j < count; ++j) {
      bytes.push_back(static_cast<char>(group >> (16 - 8 * j) & 0xff));
    }
  }
  return bytes;
}

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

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
    // OpenSSL queues errors per thread; left there, this one could be mistaken for the failure of
    // a later call.
    ERR_clear_error();
    return fail("the update verification key is invalid");
  }
  return key;
}

// Borrows the key, which the caller keeps alive for the call. Base64 and length are checked first,
// so a damaged signature file gets a message of its own rather than a mismatch.
Status verifyWithKey(std::string_view build, std::string_view signatureText, EVP_PKEY *key) {
  const auto signature = decodeBase64(trimTrailingSpace(signatureText));
  if (!signature) {
    return fail("signature is malformed: not base64");
  }
  if (signature->size() != SignatureSize) {
    return fail("signature is malformed: " + std::to_string(signature->size()) +
                " bytes instead of " + std::to_string(SignatureSize));
  }
  MdContext context(EVP_MD_CTX_new());
  // The digest type stays null because Ed25519 does its own hashing and takes none.
  if (context == nullptr ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return fail("signature check could not be set up");
  }
  // Ed25519 is verified in one call over the whole message, which is why the build has to be in
  // memory.
  const int verified = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char *>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char *>(build.data()), build.size());
  ERR_clear_error();
  // Only 1 means a match; 0 is a mismatch and other values are errors, so a plain test for
  // non-zero would accept a failed check.
  if (verified != 1) {
    return fail("signature does not match the downloaded file");
  }
  return {};
}

// Removes the temporary files of one update on every way out; a missing file is fine.
class TemporaryFiles {
public:
  explicit TemporaryFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~TemporaryFiles() {
    for (const std::string &path : paths_) {
      ::unlink(path.c_str());
    }
  }
  // A copy's destructor would delete the files while the original's scope still uses them.
  TemporaryFiles(const TemporaryFiles &) = delete;
  TemporaryFiles &operator=(const TemporaryFiles &) = delete;

private:
  std::vector<std::string> paths_;
};

// With --fail, curl reports an HTTP error status as a failure instead of saving the server's error
// page as the build.
Status curlDownload(const UpdateSetup &setup, const std::string &target, const std::string &url) {
  return process::Run(setup.curl, {"--fail", "--show-error", "-L", "-o", target, url},
                      process::Output::ErrorsShown);
}

// Fetches the build and its signature and checks one against the other. The key is checked
// first: without a usable key nothing is worth downloading.
Status downloadVerified(const UpdateSetup &setup, const std::string &url,
                        const std::string &signaturePath) {
  TRY_ASSIGN(const Pkey key, loadPublicKey(setup.publicKey));
  TRY(curlDownload(setup, setup.temporaryPath, url));
  if (auto fetched = curlDownload(setup, signaturePath, url + ".sig"); !fetched) {
    return fail(Error::wrap("signature download failed: ", std::move(fetched).error()));
  }
  TRY_ASSIGN(const std::string signature, fs::ReadFile(signaturePath));
  TRY_ASSIGN(const std::string build, fs::ReadFile(setup.temporaryPath));
  return verifyWithKey(build, signature, key.get());
}

// The trailing space belongs to the prefix, so a line that ends right after it reports an empty
// version.
constexpr std::string_view VersionPrefix = "orvex-connect Version: ";

// Runs the downloaded build (already executable) with "version", without a shell.
Status checkStarts(const UpdateSetup &setup, std::string_view version) {
  auto ran = process::RunCaptured(setup.temporaryPath, {"version"}, setup.startCheckLimit);
  if (!ran) {
    return fail(Error::wrap("the downloaded build does not start: ", std::move(ran).error()));
  }
  // Tested before the exit status, so that a timeout gets its own message. The limit is rounded
  // up: 1500 ms prints as 2 s, and a limit under a second never as 0.
  if (ran->timedOut) {
    return fail(
        "the downloaded build does not start: \"version\" did not finish within " +
        std::to_string(std::chrono::ceil<std::chrono::seconds>(setup.startCheckLimit).count()) +
        " s");
  }
  if (!ran->termination.succeeded()) {
    return fail(Error::wrap("the downloaded build does not start: ",
                            process::TerminationError(ran->termination)));
  }
  return CheckReportedVersion(ran->out, version);
}

} // namespace

Status CheckReportedVersion(std::string_view output, std::string_view version) {
  // Without a line feed, find returns npos and substr takes the whole output.
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  // A line without the prefix counts as reporting nothing, which fails for "latest" too. A named
  // version must match exactly: "1.2" does not accept "1.2.0".
  const std::string_view reported =
      line.starts_with(VersionPrefix) ? line.substr(VersionPrefix.size()) : std::string_view();
  if (version == "latest" ? !reported.empty() : reported == version) {
    return {};
  }
  // The build is signed by the publisher, but its output is still cut short for the terminal.
  constexpr std::size_t LongestShown = 80;
  const std::string shown = line.size() > LongestShown
                                ? std::string(line.substr(0, LongestShown)) + "..."
                                : std::string(line);
  const std::string wanted = version == "latest" ? "a version" : "version " + std::string(version);
  return fail("the downloaded build does not report " + wanted + ": \"version\" printed \"" +
              shown + "\"");
}

std::string DownloadURL(std::string_view baseUrl, std::string_view version,
                        std::string_view architecture) {
  // The slash after the base is added here, so baseUrl should come without one.
  return std::string(baseUrl) + "/" + std::string(version) + "/orvex-connect-" +
         std::string(architecture);
}

Status VerifyBuildSignature(std::string_view build, std::string_view signatureText,
                            std::string_view publicKey) {
  TRY_ASSIGN(const Pkey key, loadPublicKey(publicKey));
  return verifyWithKey(build, signatureText, key.get());
}

bool RunUpdate(std::string_view version, const UpdateSetup &setup, std::ostream &out) {
  // Done before anything uses the version: it becomes part of the URL, and CheckReportedVersion
  // treats "latest" specially.
  if (version.empty()) {
    version = "latest";
  }
  printLine(out, "Downloading version " + std::string(version) + " for architecture " +
                     std::string(Architecture) + "...");
  const std::string url = DownloadURL(setup.packageBaseUrl, version, Architecture);
  const std::string signaturePath = setup.temporaryPath + ".sig";
  // After a successful rename the build's temporary path no longer exists; removing it
  // again is harmless.
  const TemporaryFiles temporaries({setup.temporaryPath, signaturePath});

  if (auto downloaded = downloadVerified(setup, url, signaturePath); !downloaded) {
    printLine(out, "Download failed: " + downloaded.error().message());
    return false;
  }
  // The trial run needs the execute bits, and the rename carries the mode over to the installed
  // file.
  if (::chmod(setup.temporaryPath.c_str(), 0755) != 0) {
    // Saved at once, since building the message may change errno.
    const int code = errno;
    printLine(out, "Failed to set permissions: " +
                       Error::fromErrno("chmod " + setup.temporaryPath, code).message());
    return false;
  }
  // A signed build that cannot start (another architecture, a broken upload) would leave the
  // service restarting a dead program; it must never replace the working one.
  if (auto started = checkStarts(setup, version); !started) {
    printLine(out, "Download failed: " + started.error().message());
    return false;
  }
  // Rename swaps the file in one step, so the executable's path never holds a half-written build.
  // It works only within one filesystem; the default temporary path is in the executable's own
  // directory.
  if (::rename(setup.temporaryPath.c_str(), setup.executablePath.c_str()) != 0) {
    const int code = errno;
    printLine(out, "Failed to replace binary: " +
                       Error::fromErrno(
                           "rename " + setup.temporaryPath + " " + setup.executablePath, code)
                           .message());
    return false;
  }
  printLine(out, "Update successful. Restarting service...");
  // A running service keeps executing the file it was started from, even after the rename, so the
  // new build takes effect only with a restart.
  if (auto restarted = process::Run(setup.systemctl, {"restart", std::string(UnitName)},
                                    process::Output::Discarded);
      !restarted) {
    printLine(out, "Warning: service restart failed: " + restarted.error().message());
    printLine(out, "Please restart manually with 'sudo orvex-connect restart'.");
    return true;
  }
  printLine(out, "Service restarted successfully.");
  return true;
}

} // namespace orvex
