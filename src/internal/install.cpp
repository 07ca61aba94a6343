#include "internal/install.hpp"

#include "internal/service_state.hpp"
#include "internal/validate.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

void printLine(std::ostream &out, std::string_view line) {
  // Flushed at once so the lines keep their order with anything a child writes.
  out << line << '\n' << std::flush;
}

// Whether the file at `path` holds exactly `text` (and has `mode`, when given).
bool holds(const std::string &path, std::string_view text, std::optional<mode_t> mode = {}) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (mode && (info.st_mode & 07777) != *mode)) {
    return false;
  }
  const auto content = fs::ReadFile(path);
  return content && *content == text;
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

// `path` as one word of a unit file's path list: `%` doubled for systemd's specifiers, quoted
// with `"` and `\` escaped when it holds blanks or quotes. Empty when no word can hold it (a
// control character, or a relative path).
std::string UnitPathWord(std::string_view path) {
  if (!path.starts_with('/')) {
    return {};
  }
  std::string word;
  bool quoted = false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return {};
    }
    if (c == ' ' || c == '"' || c == '\'' || c == '\\') {
      quoted = true;
    }
    if (c == '"' || c == '\\') {
      word += '\\';
    }
    word += c;
    if (c == '%') {
      word += '%';
    }
  }
  // "-": a directory that is missing leaves the service to say so, rather than fail its set-up.
  return quoted ? "\"-" + word + "\"" : "-" + word;
}

std::string DropInText(std::string_view quarantineDir, std::string_view textfileDir) {
  std::string writable;
  for (const std::string_view dir : {quarantineDir, textfileDir}) {
    if (const std::string word = UnitPathWord(dir); !word.empty()) {
      writable += " " + word;
    }
  }
  return "# Written by orvex-connect install; removed by orvex-connect uninstall.\n"
         "[Unit]\n"
         "Wants=network-online.target\n"
         "After=network-online.target time-sync.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "WatchdogSec=60\n"
         "EnvironmentFile=-/etc/default/orvex-connect\n"
         "# The service reads the watched directories and writes only its state, the quarantine\n"
         "# copies and its health file. A site that needs more widens it in a drop-in of its own.\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_DAC_READ_SEARCH\n"
         "ProtectSystem=strict\n"
         "StateDirectory=orvex-connect\n"
         "StateDirectoryMode=0700\n" +
         (writable.empty() ? std::string() : "ReadWritePaths=" + writable.substr(1) + "\n") +
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@privileged\n"
         "SystemCallErrorNumber=EPERM\n"
         "SystemCallArchitectures=native\n"
         "UMask=0077\n";
}

// Keeps what the service's process read when it started, for the next install to compare
// with. Best effort: without it the next install compares times instead.
void recordApplied(const ServiceSetup &setup, const std::vector<std::string> &read,
                   const ServiceState &state, const std::string &bootId) {
  if (!state.running || !state.startedUs || bootId.empty()) {
    return;
  }
  const std::string record = AppliedRecord(*state.startedUs, read, bootId);
  if (holds(setup.appliedPath, record)) {
    return;
  }
  const std::string dir = paths::DirOf(setup.appliedPath);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return;
  }
  auto created = fs::CreateUnique(setup.appliedPath + ".tmp-", 0600);
  if (!created) {
    return;
  }
  if (!fs::WriteAll(created->fd.get(), record, created->path) ||
      !created->fd.close(created->path) ||
      ::rename(created->path.c_str(), setup.appliedPath.c_str()) != 0) {
    ::unlink(created->path.c_str());
  }
}

bool RunInstall(const ServiceSetup &setup, std::ostream &out) {
  printLine(out, "Setting up systemd service...");
  // A file that already holds its text is left alone, so that a second install can tell
  // that nothing changed. The drop-in is in place before the reload, so systemd loads the
  // unit with it.
  const std::string unitText = UnitFileText();
  // The quarantine directory the configuration names, if it can be read at all: without one
  // the service has none to write to.
  const std::string dropInText =
      DropInText(LoadConfig(setup.configPath).config.QuarantineDir, setup.textfileDir);
  const bool unitChanged = !holds(setup.unitFilePath, unitText);
  const bool dropInChanged = !holds(setup.dropInPath, dropInText, 0644);
  Status written;
  if (unitChanged) {
    written = writeUnitFile(setup.unitFilePath, unitText);
  }
  if (written && dropInChanged) {
    written = writeDropIn(setup.dropInPath, dropInText);
  }
  if (!written) {
    printLine(out, "Failed to write service file (sudo required): " + written.error().message());
    return false;
  }
  const std::string unit(UnitName);
  const ServiceState state = QueryServiceState(setup.systemctl, unit);
  const bool reload = unitChanged || dropInChanged || !state.loaded || state.needsReload;
  if (reload) {
    if (auto reloaded = systemctl(setup, {"daemon-reload"}); !reloaded) {
      printLine(out, "Failed to reload systemd: " + reloaded.error().message());
      return false;
    }
  }
  if (auto enabled = systemctl(setup, {"enable", unit}); !enabled) {
    printLine(out, "Failed to enable service: " + enabled.error().message());
    return false;
  }
  // A running daemon keeps what it read at its start: the unit, the drop-in, the executable
  // and the configuration. A start would leave it so.
  const std::vector<std::string> read = {setup.unitFilePath, setup.dropInPath, setup.executablePath,
                                         setup.configPath};
  const std::string bootId = BootId();
  const bool stale =
      state.running &&
      (state.startedUs
           ? ChangedSinceStart(state, read, fs::ReadFile(setup.appliedPath).value_or(""), bootId)
           : unitChanged || dropInChanged);
  const char *verb = stale ? "restart" : "start";
  if (auto started = systemctl(setup, {verb, unit}); !started) {
    printLine(out,
              std::string(stale ? "Failed to restart service: " : "Failed to start service: ") +
                  started.error().message());
    return false;
  }
  const bool nothingChanged = !reload && !stale && state.enabled && state.running;
  recordApplied(setup, read, nothingChanged ? state : QueryServiceState(setup.systemctl, unit),
                bootId);
  if (stale) {
    printLine(out, "Service installed and restarted successfully.");
  } else if (nothingChanged) {
    printLine(out, "Service already installed and running: nothing changed.");
  } else {
    printLine(out, "Service installed and started successfully.");
  }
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
  // A service that had failed stays listed (and the system "degraded") until this; for a unit
  // systemd no longer knows it fails, which is fine.
  RunSystemctl({"reset-failed", unit}, setup.systemctl);
  // What install recorded of the service's process goes with the service.
  ::unlink(setup.appliedPath.c_str());
  printLine(out, "Service removed from systemd. To delete the binary, run 'sudo rm " +
                     std::string(ExecutablePath) + "'.");
}

} // namespace orvex
