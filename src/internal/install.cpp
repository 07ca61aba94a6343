#include "internal/install.hpp"

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

void printLine(std::ostream &out, std::string_view line) {
  // Flushed at once so the lines keep their order with anything a child writes.
  out << line << '\n' << std::flush;
}

// Creates the file with mode 0644 (whatever the umask) or replaces an existing file's
// content, keeping that file's own mode.
Status writeUnitFile(const std::string &path, std::string_view text) {
  auto created = fs::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  fs::Fd fd;
  if (created) {
    fd = std::move(*created);
    if (::fchmod(fd.get(), 0644) != 0) {
      return failErrno("chmod " + path, errno);
    }
  } else if (errnoOf(created.error()) == EEXIST) {
    TRY_ASSIGN(fd, fs::Open(path, O_WRONLY | O_TRUNC));
  } else {
    return fail(std::move(created).error());
  }
  TRY(fs::WriteAll(fd.get(), text, path));
  return fd.close(path);
}

// Replaces `path` with a file of `text` (0644 whatever the umask) through a temporary file
// and a rename, so systemd reading at any moment finds the old content or the new, never a
// part. The directory is created (0755) when missing. Leaves no temporary file behind.
Status writeDropIn(const std::string &path, std::string_view text) {
  const std::string dir = paths::DirOf(path);
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (::chmod(dir.c_str(), 0755) != 0) {
      return failErrno("chmod " + dir, errno);
    }
  } else if (errno != EEXIST) {
    return failErrno("mkdir " + dir, errno);
  }
  // systemd reads only "*.conf" here, so a temporary file is never taken for a drop-in.
  TRY_ASSIGN(fs::UniqueFile created, fs::CreateUnique(path + ".tmp-", 0644));
  fs::Fd file = std::move(created.fd);
  const std::string &temporary = created.path;
  const auto written = [&]() -> Status {
    if (::fchmod(file.get(), 0644) != 0) {
      return failErrno("chmod " + temporary, errno);
    }
    TRY(fs::WriteAll(file.get(), text, temporary));
    if (::fsync(file.get()) != 0) {
      return failErrno("sync " + temporary, errno);
    }
    TRY(file.close(temporary));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      return failErrno("rename " + temporary + " " + path, errno);
    }
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (auto directory = fs::Open(dir, O_RDONLY | O_DIRECTORY)) {
    ::fsync(directory->get()); // the rename itself survives a power cut
  }
  return {};
}

// Removes a file the install wrote; one that is gone already is no error.
void removeServiceFile(const std::string &path, std::ostream &out) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    printLine(out, "Warning: failed to remove service file: " +
                       Error::fromErrno("remove " + path, code).message());
  }
}

Status systemctl(const ServiceSetup &setup, std::vector<std::string> args) {
  return process::Run(setup.systemctl, args, process::Output::Discarded);
}

} // namespace

std::string UnitFileText(std::string_view executablePath) {
  return "[Unit]\n"
         "Description=orvex-connect File Listener\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         std::string(executablePath) +
         " daemon\n"
         "Restart=always\n"
         "User=root\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string DropInText() {
  return "# Written by orvex-connect install; removed by orvex-connect uninstall.\n"
         "[Unit]\n"
         "Wants=network-online.target time-sync.target\n"
         "After=network-online.target time-sync.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "WatchdogSec=60\n";
}

bool RunInstall(const ServiceSetup &setup, std::ostream &out) {
  printLine(out, "Setting up systemd service...");
  // The drop-in is in place before the reload, so systemd loads the unit with it.
  auto written = writeUnitFile(setup.unitFilePath, UnitFileText());
  if (written) {
    written = writeDropIn(setup.dropInPath, DropInText());
  }
  if (!written) {
    printLine(out, "Failed to write service file (sudo required): " + written.error().message());
    return false;
  }
  const std::string unit(UnitName);
  if (auto reloaded = systemctl(setup, {"daemon-reload"}); !reloaded) {
    printLine(out, "Failed to reload systemd: " + reloaded.error().message());
    return false;
  }
  if (auto enabled = systemctl(setup, {"enable", unit}); !enabled) {
    printLine(out, "Failed to enable service: " + enabled.error().message());
    return false;
  }
  if (auto started = systemctl(setup, {"start", unit}); !started) {
    printLine(out, "Failed to start service: " + started.error().message());
    return false;
  }
  printLine(out, "Service installed and started successfully.");
  return true;
}

void RunUninstall(const ServiceSetup &setup, std::ostream &out) {
  printLine(out, "Running uninstall...");
  const std::string unit(UnitName);
  RunSystemctl({"stop", unit}, setup.systemctl);
  RunSystemctl({"disable", unit}, setup.systemctl);
  removeServiceFile(setup.unitFilePath, out);
  removeServiceFile(setup.dropInPath, out);
  // The directory goes only when nothing else is left in it: another drop-in there is the
  // operator's.
  const std::string dropInDir = paths::DirOf(setup.dropInPath);
  if (::rmdir(dropInDir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    const int code = errno;
    printLine(out, "Warning: failed to remove service file: " +
                       Error::fromErrno("remove " + dropInDir, code).message());
  }
  RunSystemctl({"daemon-reload"}, setup.systemctl);
  printLine(out, "Service removed from systemd. To delete the binary, run 'sudo rm " +
                     std::string(ExecutablePath) + "'.");
}

} // namespace orvex
