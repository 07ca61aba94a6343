#include "internal/quarantine.hpp"

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// A clash with an existing copy tries "-1", "-2", ... up to this many.
constexpr int maxNameClashes = 1000;

// "name" with "-n" before its extension.
std::string numberedName(std::string_view name, int n) {
  if (n == 0) {
    return std::string(name);
  }
  const std::string_view extension = paths::FinalExtension(name);
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  return std::string(stem) + "-" + std::to_string(n) + std::string(extension);
}

// Copies every byte of `source` from its start; returns the SHA-256 of what was copied.
Result<std::string> copyBytes(int source, int target, const std::string &filePath,
                              const std::string &dest) {
  Sha256 sha;
  TRY(fs::ReadChunks(source, filePath, [&](std::string_view piece) -> Status {
    TRY(fs::WriteAll(target, piece, dest));
    sha.Update(piece);
    return {};
  }));
  return sha.Finish();
}

// Renames the finished temporary file to `name` or the first free numbered form of it; returns
// the name taken. Nothing is ever replaced.
Result<std::string> giveFinalName(int dir, const std::string &temporary, std::string_view name,
                                  const std::string &quarantineDir) {
  for (int n = 0; n <= maxNameClashes; ++n) {
    const std::string candidate = numberedName(name, n);
    if (::renameat2(dir, temporary.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link never replaces either.
      if (::linkat(dir, temporary.c_str(), dir, candidate.c_str(), 0) == 0) {
        ::unlinkat(dir, temporary.c_str(), 0);
        return candidate;
      }
      code = errno;
    }
    if (code != EEXIST) {
      return failErrno("rename " + paths::Join(quarantineDir, candidate), code);
    }
  }
  return failErrno("rename " + paths::Join(quarantineDir, std::string(name)), EEXIST);
}

// The copy itself; returns the destination path it took and the digest of what it copied.
Result<QuarantineCopy> copyInto(const std::string &quarantineDir, const std::string &filePath,
                                int source, std::string_view name) {
  TRY_ASSIGN(const fs::Fd dir, fs::Open(quarantineDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat info {};
  if (::fstat(source, &info) != 0) {
    return failErrno("stat " + filePath, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return failErrno("read " + filePath, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  // 0644 as usual, but a copy never grants more than the incident file itself does.
  const mode_t mode = 0644 & info.st_mode;
  TRY_ASSIGN(const std::string suffix, fs::RandomHex(8));
  const std::string temporary = ".orvex-connect-copy-" + suffix;
  fs::Fd target(::openat(dir.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!target.valid()) {
    return failErrno("open " + paths::Join(quarantineDir, temporary), errno);
  }
  auto discard = [&dir, &temporary] { ::unlinkat(dir.get(), temporary.c_str(), 0); };
  const std::string temporaryPath = paths::Join(quarantineDir, temporary);
  auto digest = copyBytes(source, target.get(), filePath, temporaryPath);
  Status copied = digest ? Status() : Status(fail(digest.error()));
  if (copied && ::fsync(target.get()) != 0) {
    copied = failErrno("sync " + temporaryPath, errno);
  }
  if (copied) {
    copied = target.close(temporaryPath);
  }
  if (!copied) {
    discard();
    return fail(copied.error());
  }
  auto taken = giveFinalName(dir.get(), temporary, name, quarantineDir);
  if (!taken) {
    discard();
    return fail(taken.error());
  }
  ::fsync(dir.get());
  return QuarantineCopy{paths::Join(quarantineDir, *taken), std::move(*digest)};
}

} // namespace

std::string quarantineFileName(std::string_view baseName, const std::tm &localTime) {
  const std::string_view extension = paths::FinalExtension(baseName);
  const std::string_view stem = baseName.substr(0, baseName.size() - extension.size());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &localTime);
  std::string name(stem);
  name += '_';
  name += stamp;
  name += extension;
  return name;
}

std::optional<QuarantineCopy> copyToQuarantine(const std::string &quarantineDir,
                                               const std::string &filePath, int source) {
  if (quarantineDir.empty()) {
    log::Info("Quarantine disabled, keeping failed file in original directory",
              {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return std::nullopt;
  }
  if (const Status created = fs::EnsureDir(quarantineDir); !created) {
    log::Err("Failed to create quarantine directory",
             {{"dir", quarantineDir}, {"error", created.error()}});
    return std::nullopt;
  }
  const std::time_t now = std::time(nullptr);
  std::tm localTime{};
  ::localtime_r(&now, &localTime);
  const std::string name = quarantineFileName(paths::BaseName(filePath), localTime);
  const std::string dest = paths::Join(quarantineDir, name);
  fs::Fd opened;
  if (source < 0) {
    auto file = fs::Open(filePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) {
      log::Err("Failed to copy file to quarantine",
               {{"file", filePath}, {"dest", dest}, {"error", file.error()}});
      return std::nullopt;
    }
    opened = std::move(*file);
    source = opened.get();
  }
  const auto copied = copyInto(quarantineDir, filePath, source, name);
  if (!copied) {
    log::Err("Failed to copy file to quarantine",
             {{"file", filePath}, {"dest", dest}, {"error", copied.error()}});
    return std::nullopt;
  }
  log::Info("Copied failed file to quarantine",
            {{"file", filePath}, {"dest", copied->dest}, {"status", "failed_quarantined_copy"}});
  return std::move(*copied);
}

} // namespace orvex
