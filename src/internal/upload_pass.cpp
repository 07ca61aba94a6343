#include "internal/upload_pass.hpp"

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// A PDF's form streamed from its open descriptor: the file's size never costs memory.
class MultipartSource : public http::BodySource {
public:
  MultipartSource(MultipartFrame frame, int fd, std::uint64_t fileSize, std::string path)
      : frame_(std::move(frame)), fd_(fd), fileSize_(fileSize), path_(std::move(path)) {}

  std::uint64_t size() const override {
    return frame_.head.size() + fileSize_ + frame_.tail.size();
  }

  Result<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    const std::uint64_t head = frame_.head.size();
    if (offset < head) {
      const std::size_t n = std::min<std::uint64_t>(out.size(), head - offset);
      std::copy_n(frame_.head.data() + offset, n, out.data());
      return n;
    }
    offset -= head;
    if (offset < fileSize_) {
      const std::size_t wanted = std::min<std::uint64_t>(out.size(), fileSize_ - offset);
      TRY_ASSIGN(const std::size_t n, fs::ReadSomeAt(fd_, out.data(), wanted, offset, path_));
      if (n == 0) {
        return fail("read " + path_ + ": file shrank while it was being sent");
      }
      return n;
    }
    offset -= fileSize_;
    const std::size_t n = std::min<std::uint64_t>(out.size(), frame_.tail.size() - offset);
    std::copy_n(frame_.tail.data() + offset, n, out.data());
    return n;
  }

private:
  MultipartFrame frame_;
  int fd_; // owned by the job, which outlives the request
  std::uint64_t fileSize_;
  std::string path_;
};

} // namespace

PreparedFile PrepareFile(const std::string &path, bool checkEmpty, FileKind kind,
                         std::uint64_t limit, DocumentRoom &room) {
  PreparedFile prepared;
  // Opened once, without following a link and without waiting on a FIFO; this descriptor
  // serves the size check, the digest, the body and any quarantine copy of this pass.
  prepared.file = fs::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat info {};
  if (prepared.file) {
    if (auto stat = fs::FileStat(prepared.file->get(), path)) {
      info = *stat;
    } else {
      prepared.file = fail(stat.error());
    }
  }
  if (!prepared.file) {
    if (errnoOf(prepared.file.error()) == ELOOP) {
      prepared.notRegular = "symbolic link";
    }
    prepared.digest = fail(prepared.file.error());
    prepared.empty = fail(prepared.file.error());
    prepared.body = fail(prepared.file.error());
    return prepared;
  }
  if (!S_ISREG(info.st_mode)) {
    prepared.notRegular = fs::KindName(info.st_mode);
    return prepared;
  }
  const int fd = prepared.file->get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  prepared.size = static_cast<std::uint64_t>(info.st_size);
  prepared.stat = FileStatOf(info);
  prepared.tooLarge = kind == FileKind::Json && prepared.size > limit;
  // A JSON document is read once, into memory, for its digest and its body; anything else is
  // only streamed through the digest, so whoever keeps delivery state knows what was sent.
  const bool keep = kind == FileKind::Json && !prepared.tooLarge;
  if (keep) {
    const auto taken = room.take(prepared.size);
    if (!taken) {
      prepared.noRoom = true;
      return prepared;
    }
    prepared.held = *taken;
  }
  std::string content;
  prepared.digest = Sha256OfFile(fd, path, keep ? &content : nullptr);
  if (keep && prepared.digest && content.size() > limit) {
    prepared.tooLarge = true; // it grew since fstat
    return prepared;
  }
  if (keep && !prepared.digest) {
    prepared.empty = fail(prepared.digest.error());
    prepared.body = fail(prepared.digest.error());
    return prepared;
  }
  if (checkEmpty) {
    prepared.empty = prepared.size == 0 || (keep && isEmptyJsonContent(content));
    if (*prepared.empty) {
      return prepared;
    }
  }
  if (keep) {
    prepared.body = buildJSONBodyFrom(content, paths::BaseName(path));
  }
  return prepared;
}

std::unique_ptr<http::BodySource> MultipartSourceOf(MultipartFrame frame, int fd,
                                                    std::uint64_t fileSize, std::string path) {
  return std::make_unique<MultipartSource>(std::move(frame), fd, fileSize, std::move(path));
}

} // namespace orvex
