// What the delivery ledger costs: a start with many delivered files present (the scan compares
// size, mtime and inode and reads nothing), and the ledger's writes per delivered file.
//   ledger_bench [files] [directory on the disk to measure]
// The start runs in a process of its own, which reports its peak memory.
#include "internal/delivery.hpp"
#include "internal/ledger.hpp"
#include "internal/upload_queue.hpp"
#include "platform/event_loop.hpp"
#include "platform/log.hpp"
#include "platform/work_pool.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Peak resident memory of this process so far, in KiB (VmHWM).
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::atol(line.c_str() + 6);
    }
  }
  return -1;
}

// What the daemon builds around its ledger, for the JSON directory under `root`.
struct Engine {
  explicit Engine(const fsys::path &root)
      : loop(std::move(*orvex::EventLoop::Create())), pool(std::move(*orvex::WorkPool::Create(2))),
        cfg(configFor(root)), dirs(orvex::WatchedDirs::FromConfig(cfg)), state(root / "state") {}

  static orvex::Config configFor(const fsys::path &root) {
    orvex::Config cfg;
    cfg.ApiKey = "key";
    cfg.ApiUrl = "http://127.0.0.1:9";
    cfg.JsonDir = (root / "json").string();
    return cfg;
  }

  std::unique_ptr<orvex::Delivery> delivery() {
    auto opened = orvex::Ledger::Open(state.string());
    return std::move(*orvex::Delivery::Create(*loop, *pool, std::move(opened->ledger), dirs, cfg));
  }

  std::unique_ptr<orvex::EventLoop> loop;
  std::unique_ptr<orvex::WorkPool> pool;
  orvex::Config cfg;
  orvex::WatchedDirs dirs;
  fsys::path state;
};

// The daemon's records go to standard output, the figures to standard error: only the figures
// are shown.
void silenceLog() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

// A restart in a process of its own, so that its peak memory is the restart's alone: open the
// ledger, build the delivery view and its upload engine, and scan every file.
int restart(const fsys::path &root) {
  using namespace orvex;
  silenceLog();
  const auto start = Clock::now();
  Engine engine(root);
  const auto delivery = engine.delivery();
  const std::size_t submitted = delivery->Scan();
  std::fprintf(stderr, "  %.1f ms (ledger open and scan), %zu to upload, peak memory %.1f MiB\n",
               secondsSince(start) * 1e3, submitted, peakKiB() / 1024.0);
  // What the health report costs the loop each time it is rendered after a change.
  const auto counted = Clock::now();
  const DeliveryFigures figures = delivery->Figures();
  std::fprintf(
      stderr, "  %.1f ms for the health figures (%lld delivered)\n", secondsSince(counted) * 1e3,
      static_cast<long long>(figures.files[static_cast<std::size_t>(DeliveryState::Delivered)]));
  return submitted == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  using namespace orvex;
  if (argc == 3 && std::string_view(argv[1]) == "--restart") {
    return restart(argv[2]);
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const fsys::path base = argc > 2 ? fsys::path(argv[2]) : fsys::temp_directory_path();
  const fsys::path root = base / ("orvex-ledger-bench-" + std::to_string(::getpid()));
  fsys::create_directories(root / "json");
  silenceLog();

  Engine engine(root);

  // Delivering: each file's end recorded in a transaction of its own, as when files arrive
  // one at a time (a burst shares one transaction per loop round and costs less).
  {
    const auto created = engine.delivery();
    Delivery &delivery = *created;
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
      report.stat = FileStatOf(info);
      report.attempts = 1;
      delivery.JobEnded(report);
      delivery.Flush();
    }
    const double elapsed = secondsSince(start);
    const long long written = bytesWritten() - before;
    std::fprintf(stderr, "recording %d deliveries, one transaction each: %.1f us per file\n", files,
                 elapsed * 1e6 / files);
    std::fprintf(stderr,
                 "  storage writes: %.0f bytes per file (%lld in all; WAL appends, checkpoints)\n",
                 static_cast<double>(written) / files, written);
  }

  // Starting with all of them delivered, in a process of its own: open the ledger, scan,
  // submit nothing.
  std::fprintf(stderr, "start with %d delivered files present:\n", files);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string self = fsys::read_symlink("/proc/self/exe");
    ::execl(self.c_str(), self.c_str(), "--restart", root.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  fsys::remove_all(root);
  return 0;
}
