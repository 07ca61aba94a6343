#include "internal/quarantine.hpp"

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// A clash with an existing copy tries "-1", "-2", ... up to this many.
constexpr int maxNameClashes = 1000;

// The copy's name for a clash number (0 for the first try).
using NameFor = std::function<std::string(int)>;

// The longest start of `text` of at most `size` bytes that ends at a character boundary. Bytes
// that are not UTF-8 count as characters of one byte.
std::string_view headOf(std::string_view text, std::size_t size) {
  if (text.size() <= size) {
    return text;
  }
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length =
        std::max<std::size_t>(unicode::WellFormedLength(bytes + end, text.size() - end), 1);
    if (end + length > size) {
      break;
    }
    end += length;
  }
  return text.substr(0, end);
}

// The longest name the directory's file system takes.
std::size_t nameMaxOf(const std::string &dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : DefaultNameMax;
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

// Renames the finished temporary file to the first free name of `nameFor`; returns the name
// taken. Nothing is ever replaced.
Result<std::string> giveFinalName(int dir, const std::string &temporary, const NameFor &nameFor,
                                  const std::string &quarantineDir) {
  for (int n = 0; n <= maxNameClashes; ++n) {
    const std::string candidate = nameFor(n);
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
  return failErrno("rename " + paths::Join(quarantineDir, nameFor(0)), EEXIST);
}

// The copy itself; returns the destination path it took and the digest of what it copied.
Result<QuarantineCopy> copyInto(const std::string &quarantineDir, const std::string &filePath,
                                int source, const NameFor &nameFor) {
  TRY_ASSIGN(const fs::Fd dir, fs::Open(quarantineDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  TRY_ASSIGN(const struct stat info, fs::FileStat(source, filePath));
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
  if (copied) {
    copied = fs::Sync(target.get(), temporaryPath);
  }
  if (copied) {
    copied = target.close(temporaryPath);
  }
  if (!copied) {
    discard();
    return fail(copied.error());
  }
  auto taken = giveFinalName(dir.get(), temporary, nameFor, quarantineDir);
  if (!taken) {
    discard();
    return fail(taken.error());
  }
  ::fsync(dir.get());
  return QuarantineCopy{paths::Join(quarantineDir, *taken), std::move(*digest)};
}

} // namespace

std::string quarantineFileName(std::string_view baseName, const std::tm &localTime, int copyNumber,
                               std::size_t nameMax) {
  const std::string_view extension = paths::FinalExtension(baseName);
  const std::string_view stem = baseName.substr(0, baseName.size() - extension.size());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &localTime);
  // Appended piece by piece: g++ 12 at -O3 warns of overlapping copies for "_" + string.
  std::string middle = "_";
  middle += stamp;
  if (copyNumber > 0) {
    middle += '-';
    middle += std::to_string(copyNumber);
  }
  // A long name would not fit beside the stamp and leave a rejected file without its copy: the
  // stem gives way first, as the extension still tells what the file holds.
  const std::size_t room = nameMax > middle.size() ? nameMax - middle.size() : 0;
  const std::string_view keptExtension = headOf(extension, room);
  const std::string_view keptStem = headOf(stem, room - keptExtension.size());
  std::string name(keptStem);
  name += middle;
  name += keptExtension;
  return name;
}

std::optional<QuarantineCopy> copyToQuarantine(const std::string &quarantineDir,
                                               const std::string &filePath, int source,
                                               std::time_t now) {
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
  std::tm localTime{};
  ::localtime_r(&now, &localTime);
  const std::size_t nameMax = nameMaxOf(quarantineDir);
  const NameFor nameFor = [baseName = paths::BaseName(filePath), &localTime, nameMax](int n) {
    return quarantineFileName(baseName, localTime, n, nameMax);
  };
  const std::string dest = paths::Join(quarantineDir, nameFor(0));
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
  const auto copied = copyInto(quarantineDir, filePath, source, nameFor);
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
