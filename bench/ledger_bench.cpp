// What the delivery ledger costs: a start with many delivered files present (the scan compares
// size, mtime and inode and reads nothing), and the ledger's writes per delivered file.
//   ledger_bench [files] [directory on the disk to measure]
#include "internal/delivery.hpp"
#include "internal/ledger.hpp"
#include "internal/upload_queue.hpp"
#include "platform/event_loop.hpp"
#include "platform/log.hpp"
#include "platform/work_pool.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes this process has written to storage so far (/proc/self/io write_bytes).
long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") {
      return value;
    }
  }
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  using namespace orvex;
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fsys::path base = argc > 2 ? fsys::path(argv[2]) : fsys::temp_directory_path();
  const fsys::path root = base / ("orvex-ledger-bench-" + std::to_string(::getpid()));
  fsys::create_directories(root / "json");
  log::Default().SetSinkForTesting([](std::string_view) {});

  auto loop = EventLoop::Create();
  auto pool = WorkPool::Create(2);
  Config cfg;
  cfg.ApiKey = "key";
  cfg.ApiUrl = "http://127.0.0.1:9";
  cfg.JsonDir = (root / "json").string();
  const WatchedDirs dirs = WatchedDirs::FromConfig(cfg);

  // Delivering: each file's end recorded in a transaction of its own, as when files arrive
  // one at a time (a burst shares one transaction per loop round and costs less).
  {
    auto opened = Ledger::Open((root / "state").string());
    auto created = Delivery::Create(**loop, **pool, std::move(opened->ledger), dirs, cfg);
    Delivery &delivery = **created;
    for (int i = 0; i < files; ++i) {
      const fsys::path file = root / "json" / ("incident-" + std::to_string(i) + ".json");
      std::ofstream(file) << R"({"caseNumber":"B 1.1 240315 )" << i << "\"}";
    }
    ::sync();
    const long long before = bytesWritten();
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string path =
          (root / "json" / ("incident-" + std::to_string(i) + ".json")).string();
      struct stat info {};
      ::stat(path.c_str(), &info);
      JobReport report;
      report.path = path;
      report.end = JobEnd::Uploaded;
      report.digest = std::string(64, 'a');
      report.stat = FileStat{static_cast<std::uint64_t>(info.st_size),
                             static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                                 info.st_mtim.tv_nsec,
                             static_cast<std::uint64_t>(info.st_ino)};
      report.attempts = 1;
      delivery.JobEnded(report);
      delivery.Flush();
    }
    const double elapsed = secondsSince(start);
    const long long written = bytesWritten() - before;
    std::printf("recording %d deliveries, one transaction each: %.1f us per file\n", files,
                elapsed * 1e6 / files);
    std::printf("  storage writes: %.0f bytes per file (%lld in all; WAL appends, checkpoints)\n",
                static_cast<double>(written) / files, written);
  }

  // Starting with all of them delivered: open the ledger, scan, submit nothing.
  {
    const auto start = Clock::now();
    auto opened = Ledger::Open((root / "state").string());
    auto created = Delivery::Create(**loop, **pool, std::move(opened->ledger), dirs, cfg);
    Delivery &delivery = **created;
    const std::size_t submitted = delivery.Scan(false);
    std::printf("start with %d delivered files present: %.1f ms (ledger open and scan), %zu to "
                "upload\n",
                files, secondsSince(start) * 1e3, submitted);
  }
  fsys::remove_all(root);
  return 0;
}
