#include "support/executable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace orvex::testing {

Sandbox::Sandbox() {
  for (const char *name :
       {"etc-upper", "etc-work", "bin-upper", "bin-work", "varlib-upper", "varlib-work",
        "varlib-upper/orvex-connect", "run-upper", "run-work", "run-upper/orvex-connect"}) {
    std::filesystem::create_directory(dir_ / name);
  }
  // An opaque upper directory hides everything below it: a ledger the daemon left on this
  // machine must not reach the program under test, while the rest of /var/lib still shows.
  // Setting the mark takes the same privilege as the overlay mounts.
  const std::string state = dir_ / "varlib-upper/orvex-connect";
  if (::setxattr(state.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
    hideError_ = "marking " + state + " opaque: " + std::strerror(errno);
  }
  // Likewise the host's /run/orvex-connect: a lock a daemon of this machine holds stays its own.
  const std::string run = dir_ / "run-upper/orvex-connect";
  if (hideError_.empty() && ::setxattr(run.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
    hideError_ = "marking " + run + " opaque: " + std::strerror(errno);
  }
}

std::string Sandbox::etcFile(std::string_view relative) const {
  return dir_ / "etc-upper" + "/" + std::string(relative);
}

std::string Sandbox::binFile(std::string_view name) const {
  return dir_ / "bin-upper" + "/" + std::string(name);
}

void Sandbox::seedEtc(std::string_view relative, std::string_view content, unsigned mode) const {
  const std::filesystem::path path = etcFile(relative);
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, content, mode);
}

void Sandbox::seedBin(std::string_view name, std::string_view content, unsigned mode) const {
  WriteFile(binFile(name), content, mode);
}

bool Sandbox::etcExists(std::string_view relative) const {
  struct stat info {};
  if (::lstat(etcFile(relative).c_str(), &info) == 0) {
    // overlayfs marks a removed lower file with a 0:0 character device.
    return !(S_ISCHR(info.st_mode) && info.st_rdev == makedev(0, 0));
  }
  return Exists(std::string(Sandbox::kEtc) + "/" + std::string(relative));
}

std::vector<std::string> Sandbox::binEntries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir_ / "bin-upper")) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sandbox::etcOverlayOptions() const {
  return std::string("lowerdir=") + Sandbox::kEtc + ",upperdir=" + (dir_ / "etc-upper") +
         ",workdir=" + (dir_ / "etc-work");
}

std::string Sandbox::stateFile(std::string_view relative) const {
  return dir_ / "varlib-upper/orvex-connect" + "/" + std::string(relative);
}

std::string Sandbox::varLibOverlayOptions() const {
  return std::string("lowerdir=") + Sandbox::kVarLib + ",upperdir=" + (dir_ / "varlib-upper") +
         ",workdir=" + (dir_ / "varlib-work");
}

std::string Sandbox::runFile(std::string_view relative) const {
  return dir_ / "run-upper/orvex-connect" + "/" + std::string(relative);
}

std::string Sandbox::runOverlayOptions() const {
  return std::string("lowerdir=") + Sandbox::kRun + ",upperdir=" + (dir_ / "run-upper") +
         ",workdir=" + (dir_ / "run-work");
}

std::string Sandbox::binOverlayOptions() const {
  return std::string("lowerdir=") + Sandbox::kBin + ",upperdir=" + (dir_ / "bin-upper") +
         ",workdir=" + (dir_ / "bin-work");
}

} // namespace orvex::testing
