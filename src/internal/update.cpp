#include "internal/update.hpp"

#include "internal/settings.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

void printLine(std::ostream &out, std::string_view line) {
  // Flushed at once so the lines keep their order with curl's messages on the terminal.
  out << line << '\n' << std::flush;
}

// Removes the temporary file on every way out; after a successful rename it no longer exists,
// and removing it again is harmless.
class TemporaryFile {
public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

private:
  std::string path_;
};

Result<std::string> fetchSmall(const UpdateSetup &setup, const std::string &url) {
  std::string text;
  TRY(FetchStreamed(setup.curl, url, {.stall = setup.stallLimit, .maxBytes = MaxManifestSize},
                    [&text](std::string_view piece) -> Status {
                      text.append(piece);
                      return {};
                    }));
  return text;
}

// Fetches the manifest and its signature, and checks that it is signed, names this build's
// architecture and `version` (any when "latest"), is no older than the running version unless
// `version` names it, and announces a build within the size cap.
Result<UpdateManifest> fetchManifest(const UpdateSetup &setup, const std::string &buildUrl,
                                     std::string_view version) {
  TRY_ASSIGN(const std::string text, fetchSmall(setup, buildUrl + ".manifest"));
  auto signature = fetchSmall(setup, buildUrl + ".manifest.sig");
  if (!signature) {
    return fail(Error::wrap("signature download failed: ", std::move(signature).error()));
  }
  TRY(VerifySignature(text, *signature, setup.publicKey));
  TRY_ASSIGN(UpdateManifest manifest, ParseManifest(text));
  if (manifest.architecture != Architecture) {
    return fail("the signed build is for architecture " + manifest.architecture + ", not " +
                std::string(Architecture));
  }
  if (version != "latest" && manifest.version != version) {
    return fail("the signed build is version " + manifest.version + ", not " +
                std::string(version));
  }
  const auto running = ParseSemanticVersion(setup.runningVersion);
  if (running && *ParseSemanticVersion(manifest.version) < *running &&
      manifest.version != version) {
    return fail("the signed build is version " + manifest.version + ", older than the running " +
                setup.runningVersion + " (to go back to it, run 'sudo orvex-connect update " +
                "--version " + manifest.version + "')");
  }
  if (manifest.size > setup.maxBuildSize) {
    return fail("the signed build is " + std::to_string(manifest.size) +
                " bytes, more than the largest accepted (" + std::to_string(setup.maxBuildSize) +
                " bytes)");
  }
  return manifest;
}

// Streams the build into a new temporary file (a stale one from an interrupted update is
// removed first), hashing it on the way, and checks its size and SHA-256 against the manifest.
// When this succeeds the file is complete, flushed to disk and closed (mode 0700 until the
// caller makes it 0755).
Status downloadBuild(const UpdateSetup &setup, const std::string &buildUrl,
                     const UpdateManifest &manifest) {
  ::unlink(setup.temporaryPath.c_str());
  TRY_ASSIGN(fs::Fd file,
             fs::Open(setup.temporaryPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700));
  Sha256 digest;
  std::uint64_t written = 0;
  TRY(FetchStreamed(setup.curl, buildUrl, {.stall = setup.stallLimit, .maxBytes = manifest.size},
                    [&](std::string_view piece) -> Status {
                      digest.Update(piece);
                      written += piece.size();
                      return fs::WriteAll(file.get(), piece, setup.temporaryPath);
                    }));
  if (written != manifest.size) {
    return fail("the download ended after " + std::to_string(written) + " of the signed " +
                std::to_string(manifest.size) + " bytes");
  }
  TRY_ASSIGN(const std::string sha256, digest.Finish());
  if (sha256 != manifest.sha256) {
    return fail("the downloaded file does not match the signed SHA-256");
  }
  if (::fsync(file.get()) != 0) {
    return fail(Error::fromErrno("fsync " + setup.temporaryPath, errno));
  }
  return file.close(setup.temporaryPath);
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

bool RunUpdate(std::string_view version, const UpdateSetup &setup, std::ostream &out) {
  if (version.empty()) {
    version = "latest";
  }
  // Without a usable key nothing is worth downloading.
  if (auto usable = CheckPublicKey(setup.publicKey); !usable) {
    printLine(out, "Update refused: " + usable.error().message());
    return false;
  }
  printLine(out, "Downloading version " + std::string(version) + " for architecture " +
                     std::string(Architecture) + "...");
  const std::string url = DownloadURL(setup.packageBaseUrl, version, Architecture);
  const TemporaryFile temporary(setup.temporaryPath);

  auto manifest = fetchManifest(setup, url, version);
  if (!manifest) {
    printLine(out, "Download failed: " + manifest.error().message());
    return false;
  }
  if (auto downloaded = downloadBuild(setup, url, *manifest); !downloaded) {
    printLine(out, "Download failed: " + downloaded.error().message());
    return false;
  }
  if (::chmod(setup.temporaryPath.c_str(), 0755) != 0) {
    const int code = errno;
    printLine(out, "Failed to set permissions: " +
                       Error::fromErrno("chmod " + setup.temporaryPath, code).message());
    return false;
  }
  // A signed build that cannot start (another architecture, a broken upload) would leave the
  // service restarting a dead program; it must never replace the working one.
  if (auto started = checkStarts(setup, manifest->version); !started) {
    printLine(out, "Download failed: " + started.error().message());
    return false;
  }
  if (::rename(setup.temporaryPath.c_str(), setup.executablePath.c_str()) != 0) {
    const int code = errno;
    printLine(out, "Failed to replace binary: " +
                       Error::fromErrno(
                           "rename " + setup.temporaryPath + " " + setup.executablePath, code)
                           .message());
    return false;
  }
  printLine(out, "Update successful. Restarting service...");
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
