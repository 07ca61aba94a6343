#include "internal/install.hpp"

#include "platform/fs.hpp"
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

bool RunInstall(const ServiceSetup &setup, std::ostream &out) {
  printLine(out, "Setting up systemd service...");
  if (auto written = writeUnitFile(setup.unitFilePath, UnitFileText()); !written) {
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
  if (::unlink(setup.unitFilePath.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    printLine(out, "Warning: failed to remove service file: " +
                       Error::fromErrno("remove " + setup.unitFilePath, code).message());
  }
  RunSystemctl({"daemon-reload"}, setup.systemctl);
  printLine(out, "Service removed from systemd. To delete the binary, run 'sudo rm " +
                     std::string(ExecutablePath) + "'.");
}

} // namespace orvex
