// The daemon run end to end against a stand-in API: watched directories in a temporary
// directory, a sandbox whose /var/lib keeps the delivery ledger from one start to the next, and
// a local server that records what arrives.
#pragma once

#include "support/executable.hpp"
#include "support/http_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// A PDF form as the server received it. Only the size and digest of the file part are kept
// (and its first bytes), so a large one never sits in the test's memory.
struct ArrivedPdf {
  std::string incidentId;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256; // lower-case hex
  std::string head;   // the first bytes of the file part
};

// The stand-in API answers JSON uploads with 200, or 400 for a body containing "REJECT", each
// after `jsonAnswerDelayMs`, and the first `busyJsonAnswers` of them with 503; a body containing
// "SLOW" is held until server.Release(). PDFs are read as a stream and answered with 204; while
// `holdPdfs` is set each is held, unread, until server.Release().
class DaemonFixture : public ::testing::Test {
protected:
  void SetUp() override;

  // Paths of entries in the watched and quarantine directories.
  std::string jsonFile(std::string_view name) const;
  std::string pdfFile(std::string_view name) const;
  std::string quarantineDir() const;

  // Writes the configuration and starts the server (the first time).
  void configure();
  // Writes the configuration, starts the daemon (and the server, the first time) and returns
  // once its directories are watched and scanned. It runs in a sandbox of its own unless
  // `options.mountsOf` names a process whose namespace it joins.
  void start(RunOptions options = {});
  // The daemon's timings for the next start (see TimedExecutablePath): a short quiet time and
  // ledger retry, so that no test waits out a shipped interval.
  std::string timings = "debounce=300,ledger_retry=1000";
  // Writes the configuration and runs the daemon in its sandbox to its end (for a start it
  // refuses).
  RunResult runToItsEnd();
  // SIGTERM, then waits for the exit.
  RunResult terminate();
  // SIGKILL, then waits for the end.
  void kill();

  // Lines of the running daemon's output that contain every needle.
  std::size_t records(std::initializer_list<std::string_view> needles) const;
  bool waitForRecord(std::initializer_list<std::string_view> needles,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // An incident document whose record carries `description`.
  static std::string incident(std::string_view description);

  // Descriptions of the JSON uploads answered with 200, in order of arrival; how often one
  // arrived.
  std::vector<std::string> delivered() const;
  std::size_t deliveredCount(std::string_view description) const;
  std::vector<ArrivedPdf> pdfs() const;
  // Requests to the JSON endpoint, whatever the answer.
  std::size_t jsonRequests() const;

  // The largest number of JSON uploads the server was handling at the same moment.
  int mostJsonAtOnce() const { return mostJsonAtOnce_; }

  // Names in the quarantine directory, sorted; optionally as the running daemon sees it, so
  // that a file system mounted in its namespace counts.
  std::vector<std::string> quarantined(bool asTheDaemonSeesIt = false) const;

  TempDir dirs;
  Sandbox sandbox;
  // Where the daemon sends uploads; empty for the stand-in server.
  std::string apiUrl;
  std::atomic<bool> holdPdfs{false};
  std::atomic<int> jsonAnswerDelayMs{0}; // a slow API: each JSON upload takes this long
  std::atomic<int> busyJsonAnswers{0};   // this many JSON uploads are answered 503 first

private:
  void answerJson(const httplib::Request &request, httplib::Response &response);
  void receivePdf(const httplib::Request &request, httplib::Response &response,
                  const httplib::ContentReader &reader);

  mutable std::mutex mu_; // guards delivered_ and pdfs_; filled on the server's threads
  std::vector<std::string> delivered_;
  std::vector<ArrivedPdf> pdfs_;
  std::atomic<int> jsonAtOnce_{0};
  std::atomic<int> mostJsonAtOnce_{0};
  bool serving_ = false;

protected:
  // Declared after what its handlers use, so it stops before that goes away.
  HttpServer server;
  std::unique_ptr<Process> daemon;
};

// Entries of /proc/<pid>/task: the process's threads.
std::size_t ThreadsOf(pid_t pid);
// A "VmHWM:"-like field of /proc/<pid>/status, in KiB (0 when missing).
long StatusKiB(pid_t pid, std::string_view field);

} // namespace orvex::testing
