// One pass of a job over its file, on a worker: the file opened once, read, hashed, checked
// and its body built; and the memory that the incident documents of all jobs may hold.
#pragma once

#include "internal/ledger.hpp"
#include "internal/uploader.hpp"
#include "internal/watched_dirs.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvex {

// The memory all jobs together may hold in incident documents: taken by a worker before it
// reads a document, given back on the loop thread once the request is over.
class DocumentRoom {
public:
  explicit DocumentRoom(std::uint64_t bytes) : free_(bytes), total_(bytes) {}
  // Takes `bytes` and returns how much was taken, unless others hold so much that they do not
  // fit; a document alone always fits (it is never larger than the size limit).
  std::optional<std::uint64_t> take(std::uint64_t bytes) {
    std::uint64_t free = free_.load();
    std::uint64_t taken = 0;
    do {
      if (bytes > free && free != total_) {
        return std::nullopt;
      }
      taken = std::min(bytes, free);
    } while (!free_.compare_exchange_weak(free, free - taken));
    return taken;
  }
  void give(std::uint64_t bytes) { free_ += bytes; }
  bool unused() const { return free_.load() == total_; }

private:
  std::atomic<std::uint64_t> free_;
  const std::uint64_t total_;
};

// What a worker learned about the file for one pass.
struct PreparedFile {
  Result<fs::Fd> file = fail("not opened");
  const char *notRegular = nullptr;
  std::uint64_t size = 0;
  FileStat stat;
  Result<std::string> digest = fail("not hashed");
  Result<bool> empty = false;
  bool tooLarge = false;
  bool noRoom = false;    // other jobs' documents fill the memory; nothing was read
  std::uint64_t held = 0; // memory taken for the document
  Result<std::string> body = fail("not built"); // the JSON record
};

// Opens the file once, without following a link and without waiting on a FIFO, and learns
// what the job needs of it; a JSON document is read into memory only with room for it. Safe on
// any thread.
PreparedFile PrepareFile(const std::string &path, bool checkEmpty, FileKind kind,
                         std::uint64_t limit, DocumentRoom &room);

// A PDF's form streamed from the job's open descriptor (which outlives the request).
std::unique_ptr<http::BodySource> MultipartSourceOf(MultipartFrame frame, int fd,
                                                    std::uint64_t fileSize, std::string path);

} // namespace orvex
