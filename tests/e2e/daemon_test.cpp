// The daemon end to end: real executable, real inotify, a real local HTTP server.
#include "support/executable.hpp"
#include "support/http_server.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char *kIncident = R"({"CaseNumber": "B 1.1 240315 17", "casetime":
  "2024-03-15T21:47:10+01:00", "case_headword": "THL 1 Ölspur", "caseDepartments": []})";
constexpr const char *kRecord = R"({"incidentCategory":"THL 1","incidentId":"B17 2024-03-15",)"
                                R"("incidentStart":"2024-03-15T21:47:10+01:00",)"
                                R"("incidentTitle":"THL 1 Ölspur"})";

bool hasLine(const Process &daemon, std::string_view needle) {
  for (const std::string &line : daemon.stdoutLines()) {
    if (line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class Daemon : public ::testing::Test {
protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_NAMESPACES();
    for (const char *name : {"json", "pdf", "quarantine"}) {
      std::filesystem::create_directory(dirs / name);
    }
    server.Put("/api/incident/generic",
               [this](const httplib::Request &request, httplib::Response &response) {
                 if (request.body.find("SLOW") != std::string::npos) {
                   server.Hold(30s); // until the test releases it, or teardown
                 }
                 response.status = request.body.find("REJECT") != std::string::npos ? 400 : 200;
                 response.set_content(response.status == 400 ? "rejected" : "", "text/plain");
               });
    server.Put("/api/incident/pdf",
               [this](const httplib::Request &request, httplib::Response &response) {
                 const std::lock_guard lock(formsMu);
                 forms.push_back(request.get_file_value("incidentId").content + "|" +
                                 request.get_file_value("file").filename + "|" +
                                 request.get_file_value("file").content);
                 response.status = 204;
               });
    server.Start();
  }

  void start(std::string apiKey = "test-key") {
    sandbox.seedEtc("dunmark-orvex-connect.json",
                    R"({"api_key": ")" + apiKey + R"(", "api_url": ")" + server.url() +
                        R"(/ignored/path", "json_dir": ")" + dirs / "json" + R"(", "pdf_dir": ")" +
                        dirs / "pdf" + R"(", "quarantine_dir": ")" + dirs / "quarantine" + R"("})",
                    0600);
    RunOptions options;
    options.isolated = &sandbox;
    options.timeout = 120s;
    options.env["ORVEX_TEST_TIMINGS"] = "debounce=300,upload_delay=100";
    daemon = StartProcess({std::string(TimedExecutablePath), "daemon"}, options);
    ASSERT_TRUE(daemon->waitForLine(
        [](std::string_view line) { return line.find("File watcher started") != line.npos; }, 10s))
        << daemon->stdoutText() << daemon->stderrText();
  }

  // Until the daemon's last record says it has nothing pending, under way or unwritten.
  bool waitIdle() {
    return WaitFor(
        [&] {
          const std::vector<std::string> lines = daemon->stdoutLines();
          return !lines.empty() &&
                 lines.back().find("msg=\"Nothing pending, waiting for changes") !=
                     std::string::npos;
        },
        30s);
  }

  std::size_t requestsTo(std::string_view path, std::string_view bodyPart = "") const {
    std::size_t count = 0;
    for (const RecordedRequest &request : server.requests()) {
      count += request.path == path && request.body.find(bodyPart) != std::string::npos;
    }
    return count;
  }

  RunResult terminate() {
    daemon->sendSignal(SIGTERM);
    auto result = daemon->waitExit(20s);
    EXPECT_TRUE(result) << "daemon did not exit after SIGTERM";
    return result.value_or(RunResult{});
  }

  TempDir dirs;
  Sandbox sandbox;
  std::mutex formsMu; // guards forms, filled on the server's thread; outlives the server
  std::vector<std::string> forms;
  HttpServer server;
  std::unique_ptr<Process> daemon;
};

TEST_F(Daemon, UploadsNewAndChangedFilesOnce) {
  WriteFile(dirs / "json/present-at-start.json", kIncident);
  start();
  // Not necessarily the last line: the start scan's record may already follow it.
  std::string line;
  for (const std::string &candidate : daemon->stdoutLines()) {
    if (candidate.find("msg=\"File watcher started\"") != std::string::npos) {
      line = candidate;
    }
  }
  EXPECT_NE(line.find("dir=" + dirs / "json" + " dir=" + dirs / "pdf"), std::string::npos) << line;

  WriteFile(dirs / "json/a.json", kIncident);
  WriteFile(dirs / "json/Report.JSON", std::string(kIncident) + "\n");
  WriteFile(dirs / "json/ignored.json.tmp", kIncident);
  WriteFile(dirs / "json/misplaced.pdf", "%PDF");
  WriteFile(dirs / "pdf/ABC-123_alarm.pdf", "%PDF-1.4 body");
  WriteFile(dirs / "pdf/stray.json", kIncident);
  WriteFile(dirs / "json/moved.json.part", R"({"caseNumber": "MOVED"})");
  std::filesystem::rename(dirs / "json/moved.json.part", dirs / "json/moved.json");
  WriteFile(dirs / "json/rejected.json", R"({"caseNumber": "REJECT"})");

  ASSERT_TRUE(WaitFor([&] { return server.requestCount() >= 5; }, 15s)) << daemon->stdoutText();
  ASSERT_TRUE(WaitFor([&] { return hasLine(*daemon, "Copied failed file to quarantine"); }, 5s));
  // Once the daemon has nothing left to do, nothing else may have arrived.
  ASSERT_TRUE(waitIdle()) << daemon->stdoutText();
  EXPECT_EQ(requestsTo("/api/incident/generic"), 4u) << daemon->stdoutText();
  EXPECT_EQ(requestsTo("/api/incident/generic", kRecord), 2u);
  EXPECT_EQ(requestsTo("/api/incident/generic", "MOVED"), 1u);
  {
    const std::lock_guard lock(formsMu);
    EXPECT_EQ(forms, std::vector<std::string>{"ABC 123|ABC-123_alarm.pdf|%PDF-1.4 body"});
  }
  EXPECT_TRUE(hasLine(*daemon, "msg=\"Debouncer: File event triggered\" file=" +
                                   dirs / "json/ignored.json.tmp"));
  for (const RecordedRequest &request : server.requests()) {
    EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer test-key");
  }
  bool quarantined = false;
  for (const auto &entry : std::filesystem::directory_iterator(dirs / "quarantine")) {
    const std::string name = entry.path().filename();
    quarantined |= name.starts_with("rejected_") && name.ends_with(".json") && name.size() == 29;
  }
  EXPECT_TRUE(quarantined);
  EXPECT_TRUE(Exists(dirs / "json/rejected.json")); // never moved or deleted

  // Same bytes again: skipped. Removed and recreated: uploaded again.
  WriteFile(dirs / "json/a.json", kIncident);
  std::filesystem::remove(dirs / "json/Report.JSON");
  WriteFile(dirs / "json/Report.JSON", std::string(kIncident) + "\n");
  ASSERT_TRUE(WaitFor([&] { return requestsTo("/api/incident/generic", kRecord) == 3; }, 10s));
  ASSERT_TRUE(waitIdle()) << daemon->stdoutText();
  EXPECT_EQ(requestsTo("/api/incident/generic", kRecord), 3u);

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(result.out.find("test-key"), std::string::npos); // the key never reaches the log
}

TEST_F(Daemon, BadInputIsRetriedAndShutdownCancelsTheBackoff) {
  start();
  WriteFile(dirs / "json/syntax.json", "{\"caseNumber\": ");
  WriteFile(dirs / "json/deep.json", std::string(100000, '[') + std::string(100000, ']'));
  WriteFile(dirs / "json/huge-number.json", "{\"caselat\": 1e400}");
  WriteFile(dirs / "json/nul.json", std::string("{\"a\":\0}", 7));
  WriteFile(dirs / "json/bad-utf8.json", "{\"caseNumber\": \"\xff\xfe\", \"x\": \"\\ud800\"}");
  std::filesystem::create_directory(dirs / "json/directory.json");
  ASSERT_TRUE(
      WaitFor([&] { return requestsTo("/api/incident/generic", "\xef\xbf\xbd") == 1; }, 10s))
      << daemon->stdoutText();
  WriteFile(dirs / "json/good.json", kIncident);
  ASSERT_TRUE(WaitFor([&] { return requestsTo("/api/incident/generic", kRecord) == 1; }, 10s))
      << daemon->stdoutText();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::size_t failed = 0;
        for (const std::string &line : daemon->stdoutLines()) {
          failed += line.find("msg=\"Upload attempt failed\"") != std::string::npos;
        }
        return failed >= 5;
      },
      10s))
      << daemon->stdoutText();

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  const std::string &log = result.out;
  const auto shutdown = log.find("msg=\"Shutdown signal received. Gracefully shutting down...\"");
  // The signal reaches waiting jobs at once, so their records may precede the loop's own.
  const auto cancelled = log.find("msg=\"Upload cancelled during backoff\"");
  const auto finished = log.find("msg=\"All uploads finished. Exiting.\"", shutdown);
  ASSERT_NE(shutdown, std::string::npos) << log;
  EXPECT_NE(cancelled, std::string::npos) << log;
  EXPECT_LT(cancelled, finished);
  EXPECT_EQ(log.find("Copied failed file to quarantine"), std::string::npos);
}

TEST_F(Daemon, ShutdownAbandonsARequestInFlight) {
  start();
  WriteFile(dirs / "json/slow.json", R"({"caseNumber": "SLOW"})");
  ASSERT_TRUE(WaitFor([&] { return requestsTo("/api/incident/generic", "SLOW") == 1; }, 10s));

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  const std::string &log = result.out;
  const auto failed = log.find("msg=\"Upload attempt failed\" file=" + dirs / "json/slow.json" +
                               " attempt=1 error=");
  const auto cancelled = log.find("msg=\"Upload cancelled during backoff\"");
  const auto finished = log.find("msg=\"All uploads finished. Exiting.\"");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("context canceled", failed), std::string::npos) << log;
  EXPECT_LT(failed, cancelled);
  EXPECT_LT(cancelled, finished);
  EXPECT_EQ(log.find("Copied failed file to quarantine"), std::string::npos);
  server.Release();
}

TEST_F(Daemon, RefusesToRunWithoutAValidConfiguration) {
  sandbox.seedEtc(
      "dunmark-orvex-connect.json",
      R"({"api_key": "", "api_url": "http://x", "json_dir": ")" + dirs / "json" + R"("})", 0600);
  RunOptions options;
  options.isolated = &sandbox;
  const RunResult invalid = testing::Run({"daemon"}, options);
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_NE(invalid.out.find("level=ERROR msg=\"Invalid config. Please run 'orvex-connect "
                             "validate'.\" error=\"invalid configuration: api_key must not be "
                             "empty\""),
            std::string::npos)
      << invalid.out;

  Sandbox empty;
  options.isolated = &empty;
  const RunResult missing = testing::Run({"daemon"}, options);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.out.find("msg=\"Failed to load config. Please run 'orvex-connect config'.\""),
            std::string::npos)
      << missing.out;
}

} // namespace
} // namespace orvex::testing
