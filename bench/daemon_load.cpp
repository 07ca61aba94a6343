// Load benchmark for the daemon: 1,000 files dropped at once (4 JSON of ~3 KB to 1 PDF of
// ~200 KB) against a local server. Checks that every file arrives exactly once and intact, and
// reports latency, peak RSS, peak threads and CPU time, then CPU time over 30 s of idleness.
// Runs the real executable in a private mount namespace (needs root), like the tests do.
//   daemon_load [path/to/orvex-connect] [files] [idle-seconds]
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/uploader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char *>(digest), length);
}

std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusValue(pid_t pid, std::string_view key) {
  std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) {
      return std::stol(line.substr(key.size()));
    }
  }
  return 0;
}

std::string incident(int index) {
  std::string departments;
  for (int d = 0; d < 12; ++d) {
    departments += std::string(d == 0 ? "" : ",") + R"({"viewName": "Wache )" +
                   std::to_string(d) + R"(", "alarmedAt": "2026-12-15T14:05:30+01:00", )" +
                   R"("caseVehicles": [{"viewName": "HLF 20", "typ": "HLF"}, )" +
                   R"({"viewName": "DLK 23", "typ": "DLK"}]})";
  }
  return R"({"caseNumber": "B 1.1 261215 )" + std::to_string(index) +
         R"(", "caseHeadword": "B3 Brand Wohnung", "caseTime": "2026-12-15T14:05:00+01:00", )"
         R"("caseLocation": "Lindenweg 7", "caseLat": 47.99, "caseLon": 7.85, )"
         R"("caseDepartments": [)" + departments + "]}";
}

} // namespace

int main(int argc, char **argv) {
  const std::string executable = argc > 1 ? argv[1] : "build-bench/orvex-connect";
  const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 30;
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for the private mount namespace\n");
    return 2;
  }

  char pattern[] = "/tmp/orvex-load-XXXXXX";
  const std::string work = mkdtemp(pattern);
  for (const char *dir : {"json", "pdf", "quarantine", "etc-upper", "etc-work", "src"}) {
    fsys::create_directory(work + "/" + dir);
  }

  // What must arrive: incident id -> digest of the exact body, and PDF name -> digest.
  std::map<std::string, std::string> expected;
  std::mutex mu; // guards the three below; the server's threads record into them
  std::map<std::string, std::string> received;
  int duplicates = 0, corrupted = 0;
  std::atomic<long long> lastArrival{0};

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  const auto record = [&](const std::string &key, const std::string &digest) {
    const std::lock_guard lock(mu);
    if (received.contains(key)) {
      ++duplicates;
    }
    received[key] = digest;
    const auto found = expected.find(key);
    corrupted += found == expected.end() || found->second != digest;
    lastArrival = Clock::now().time_since_epoch().count();
  };
  server.Put("/api/incident/generic", [&](const httplib::Request &request, httplib::Response &) {
    const auto at = request.body.find("\"incidentId\":\"");
    const auto end = request.body.find('"', at + 14);
    record(request.body.substr(at + 14, end - at - 14), sha256(request.body));
  });
  server.Put("/api/incident/pdf", [&](const httplib::Request &request, httplib::Response &) {
    const auto file = request.get_file_value("file");
    record(file.filename, sha256(file.content));
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  writeFile(work + "/etc-upper/dunmark-orvex-connect.json",
            R"({"api_key": "load", "api_url": "http://127.0.0.1:)" + std::to_string(port) +
                R"(", "pdf_dir": ")" + work + R"(/pdf", "json_dir": ")" + work +
                R"(/json", "quarantine_dir": ")" + work + R"(/quarantine"})");

  // Prepare the files outside the watched directories; the drop itself is a copy.
  std::vector<std::pair<std::string, std::string>> drops; // source, destination
  for (int i = 0; i < files; ++i) {
    if (i % 5 == 4) {
      std::string pdf = "%PDF-1.4\n" + std::string(200 * 1024, '\0');
      RAND_bytes(reinterpret_cast<unsigned char *>(pdf.data()) + 9, 200 * 1024);
      const std::string name = "L-" + std::to_string(i) + "_alarm.pdf";
      writeFile(work + "/src/" + name, pdf);
      expected[name] = sha256(pdf);
      drops.emplace_back(work + "/src/" + name, work + "/pdf/" + name);
    } else {
      const std::string name = "incident-" + std::to_string(i) + ".json";
      writeFile(work + "/src/" + name, incident(i));
      auto body = orvex::buildJSONBody(work + "/src/" + name);
      expected["B" + std::to_string(i) + " 2026-12-15"] = sha256(*body);
      drops.emplace_back(work + "/src/" + name, work + "/json/" + name);
    }
  }

  int logPipe[2];
  if (pipe(logPipe) != 0) {
    return 1;
  }
  const pid_t daemon = fork();
  if (daemon == 0) {
    const std::string options =
        "lowerdir=/etc,upperdir=" + work + "/etc-upper,workdir=" + work + "/etc-work";
    if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
      _exit(126);
    }
    dup2(logPipe[1], 1);
    close(logPipe[0]);
    execl(executable.c_str(), executable.c_str(), "daemon", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(logPipe[1]);
  std::string log;
  std::mutex logMu; // guards log
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(logPipe[0], buffer, sizeof buffer)) > 0) {
      const std::lock_guard lock(logMu);
      log.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const auto logHas = [&](std::string_view needle) {
    const std::lock_guard lock(logMu);
    return log.find(needle) != std::string::npos;
  };
  for (int i = 0; i < 100 && !logHas("File watcher started"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::atomic<bool> sampling{true};
  long peakThreads = 0;
  std::thread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads, statusValue(daemon, "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const double cpuBefore = cpuSeconds(daemon);
  for (const auto &[source, destination] : drops) {
    fsys::copy_file(source, destination);
  }
  const auto lastClose = Clock::now();
  const auto deadline = lastClose + std::chrono::seconds(180);
  for (;;) {
    {
      const std::lock_guard lock(mu);
      if (received.size() == expected.size() || Clock::now() > deadline) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3)); // late duplicates would show here
  sampling = false;
  sampler.join();
  const double cpuLoad = cpuSeconds(daemon) - cpuBefore;
  const long peakRss = statusValue(daemon, "VmHWM:");
  const double latency =
      std::chrono::duration<double>(Clock::duration(lastArrival.load()) -
                                    lastClose.time_since_epoch())
          .count();

  const double idleBefore = cpuSeconds(daemon);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const double idleCpu = cpuSeconds(daemon) - idleBefore;

  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
  reader.join();
  server.stop();
  serving.join();

  std::size_t arrived;
  {
    const std::lock_guard lock(mu);
    arrived = received.size();
  }
  std::printf("files dropped:            %d (%zu JSON, %zu PDF)\n", files,
              static_cast<std::size_t>(files - files / 5), static_cast<std::size_t>(files / 5));
  std::printf("arrived exactly once:     %zu of %zu, duplicates %d, corrupted %d\n", arrived,
              expected.size(), duplicates, corrupted);
  std::printf("last close -> last arrival: %.2f s (includes the 2 s quiet time)\n", latency);
  std::printf("daemon peak RSS:          %ld KiB\n", peakRss);
  std::printf("daemon peak threads:      %ld\n", peakThreads);
  std::printf("daemon CPU for the load:  %.2f s\n", cpuLoad);
  std::printf("daemon CPU over %d s idle: %.3f s\n", idleSeconds, idleCpu);
  std::printf("daemon exit status:       %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  fsys::remove_all(work);
  const bool ok = arrived == expected.size() && duplicates == 0 && corrupted == 0;
  return ok ? 0 : 1;
}
