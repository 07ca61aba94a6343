// The upload job against a busy or restarting server, and many jobs at once: statuses that
// mean "not now", a clock that is behind, more requests in flight on few connections, HTTP/2,
// and the memory the documents may take.
#include "internal/uploader.hpp"
#include "platform/sha256.hpp"
#include "support/h2_server.hpp"
#include "support/http_server.hpp"
#include "support/log_records.hpp"
#include "support/raw_server.hpp"
#include "support/test_pki.hpp"
#include "support/testing.hpp"
#include "support/upload_driver.hpp"
#include "support/upload_job.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using testing::Attrs;
using testing::filesIn;
using testing::HttpServer;
using testing::kApiKey;
using testing::kIncident;
using testing::LogCapture;
using testing::TempDir;
using testing::Uploader;
using testing::UploadJob;
using testing::WaitFor;
using testing::WriteFile;

// --- a busy or restarting server ----------------------------------------------------------

// A server that answers each request with the next status of its list (the last one repeated),
// and notes when each request came.
class StatusSequence {
public:
  StatusSequence(std::vector<int> statuses, std::string retryAfter = "")
      : statuses_(std::move(statuses)), retryAfter_(std::move(retryAfter)) {
    server_.Put("/api/incident/generic", [this](const httplib::Request &, httplib::Response &res) {
      const std::lock_guard lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      res.status = statuses_[std::min(times_.size(), statuses_.size()) - 1];
      if (!retryAfter_.empty()) {
        res.set_header("Retry-After", retryAfter_);
      }
      res.set_content("status " + std::to_string(res.status), "text/plain");
    });
    server_.Start();
  }
  std::string url() const { return server_.url() + "/api/incident/generic"; }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    const std::lock_guard lock(mu_);
    return times_;
  }

private:
  std::vector<int> statuses_;
  std::string retryAfter_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_; // guarded by mu_
  HttpServer server_;
};

// 429, 502, 503 and 504 say "not now", 401 and 403 that the API refused the key, 407 that the
// proxy wants credentials: none is about the document, which is sent again after the usual wait
// and delivered; the warning says whose fault it was and names the status; nothing is
// quarantined.
TEST_F(UploadJob, NotNowStatusesAreRetriedAndDelivered) {
  const std::pair<int, std::string_view> cases[] = {
      {429, "server busy or unavailable"},     {502, "server busy or unavailable"},
      {503, "server busy or unavailable"},     {504, "server busy or unavailable"},
      {401, "the API did not accept the key"}, {403, "the API did not accept the key"},
      {407, "the proxy asks for credentials"},
  };
  for (const auto &[status, reason] : cases) {
    SCOPED_TRACE(status);
    const std::size_t before = logs.records().size();
    const StatusSequence server({status, 200});
    const std::string file = writeIncident();

    const JobReport report =
        Uploader(quarantine(), 5s, kDelay).UploadJSON({}, file, server.url(), kApiKey);

    EXPECT_EQ(report.end, JobEnd::Uploaded);
    EXPECT_EQ(report.attempts, 2);
    ASSERT_EQ(server.times().size(), 2u);
    const auto records = since(before);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, "WARN");
    EXPECT_EQ(records[0].msg, "Upload attempt failed");
    EXPECT_EQ(records[0].attrs,
              (Attrs{{"file", file},
                     {"attempt", "1"},
                     {"error", std::string(reason) + ": status code " + std::to_string(status) +
                                   ", body: status " + std::to_string(status) + "; waiting 10 ms"}}));
    EXPECT_EQ(records[1].msg, "File sent successfully");
    EXPECT_EQ(records[2].msg, "Upload finished");
    EXPECT_FALSE(testing::Exists(quarantine()));
  }
}

// Every other status outside 200..299 stays final: one request, a rejection, a quarantine copy.
TEST_F(UploadJob, OtherStatusesStayFinal) {
  for (const int status : {400, 404, 409, 413, 500, 501, 505}) {
    SCOPED_TRACE(status);
    const std::size_t before = logs.records().size();
    std::filesystem::remove_all(quarantine());
    const StatusSequence server({status, 200});
    const std::string file = writeIncident();

    const JobReport report =
        Uploader(quarantine(), 5s, kDelay).UploadJSON({}, file, server.url(), kApiKey);

    EXPECT_EQ(report.end, JobEnd::Rejected);
    EXPECT_EQ(server.times().size(), 1u);
    const auto records = since(before);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].msg, "Server rejected upload, no retry");
    EXPECT_EQ(records[0].attr("http_status"), std::to_string(status));
    EXPECT_EQ(records[1].msg, "Copied failed file to quarantine");
    EXPECT_EQ(filesIn(quarantine()).size(), 1u);
  }
}

// A server that stays busy is given up on like an unreachable one: five attempts, then the
// error with the last status and the quarantine copy.
TEST_F(UploadJob, AServerBusyFiveTimesIsGivenUpOn) {
  const StatusSequence server({503});
  const std::string file = writeIncident();

  const JobReport report =
      Uploader(quarantine(), 5s, kDelay).UploadJSON({}, file, server.url(), kApiKey);

  EXPECT_EQ(report.end, JobEnd::GaveUp);
  EXPECT_EQ(server.times().size(), 5u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[4].attr("attempt"), "5");
  EXPECT_EQ(records[5].msg, "Failed to upload file after multiple retries");
  EXPECT_EQ(records[5].attrs,
            (Attrs{{"file", file},
                   {"error", "server busy or unavailable: status code 503, body: status 503"},
                   {"status", "failed"}}));
  EXPECT_EQ(records[6].msg, "Copied failed file to quarantine");
}

// "Retry-After: 3" makes the next attempt wait three seconds (here three tenths, a second being
// 100 ms), far beyond the backoff; a request for longer than the cap waits only the cap.
TEST_F(UploadJob, RetryAfterIsHonouredUpToItsCap) {
  constexpr auto kSecond = 100ms;
  constexpr auto kCap = 600ms;
  const std::string file = writeIncident();
  {
    const StatusSequence server({429, 200}, "3");
    Uploader uploader(quarantine(), 5s, kDelay);
    uploader.setRetryAfter(kSecond, kCap);
    EXPECT_EQ(uploader.UploadJSON({}, file, server.url(), kApiKey).end, JobEnd::Uploaded);
    const auto times = server.times();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 3 * kSecond);
  }
  {
    const StatusSequence server({503, 200}, "86400");
    Uploader uploader(quarantine(), 5s, kDelay);
    uploader.setRetryAfter(kSecond, kCap);
    std::thread job([&] { uploader.UploadJSON({}, file, server.url(), kApiKey); });
    // Uncapped, the second attempt would come after 8,640 s.
    const bool again = WaitFor([&] { return server.times().size() == 2; }, 20s);
    job.join();
    ASSERT_TRUE(again);
    const auto times = server.times();
    EXPECT_GE(times[1] - times[0], kCap);
  }
}

// A Pi that starts after a power cut has an old time until the network time arrives: the
// server's certificate is not valid yet, and the warning says what is the likely cause.
TEST_F(UploadJob, CertificateNotYetValidBlamesTheClock) {
  const testing::TestPki pki = testing::MakeTestPki(std::chrono::hours(24 * 30));
  WriteFile(dir / "ca.pem", pki.caPem);
  HttpServer server(pki);
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  const std::string url = server.url() + "/api/incident/generic";
  const std::string file = writeIncident();
  Uploader uploader(quarantine(), 5s, 1ms);
  uploader.setCaFile(dir / "ca.pem");

  EXPECT_EQ(uploader.UploadJSON({}, file, url, kApiKey).end, JobEnd::GaveUp);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].msg, "Upload attempt failed");
  const std::string error = records[0].attr("error");
  EXPECT_EQ(error.rfind("the system clock may be behind: Put \"" + url + "\": ", 0), 0u) << error;
  EXPECT_NE(error.find("not yet valid"), std::string::npos) << error;
  EXPECT_EQ(server.requestCount(), 0u);
}

// The same authority with a certificate valid now: delivered, and no word of the clock.
TEST_F(UploadJob, TrustedCertificateDelivers) {
  const testing::TestPki pki = testing::MakeTestPki();
  WriteFile(dir / "ca.pem", pki.caPem);
  HttpServer server(pki);
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  const std::string file = writeIncident();
  Uploader uploader(quarantine(), 5s, 1ms);
  uploader.setCaFile(dir / "ca.pem");

  EXPECT_EQ(uploader.UploadJSON({}, file, server.url() + "/api/incident/generic", kApiKey).end,
            JobEnd::Uploaded);
  EXPECT_EQ(server.requestCount(), 1u);
}

// --- many jobs at once ---------------------------------------------------------------------

// Runs jobs for `files` on one queue with `settings` until the last has ended, against a server
// that answers each request after `answerDelay`; reports how many requests it had at once at
// most and how the jobs ended.
struct Burst {
  int mostAtOnce = 0;
  std::vector<JobEnd> ends;
  std::size_t connections = 0;
};
Burst runBurst(const std::vector<std::string> &files, UploadSettings settings,
               std::chrono::milliseconds answerDelay) {
  HttpServer server;
  server.Threads(96);
  server.KeepConnections(100000); // a port is a connection
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  server.Put("/api/incident/generic", [&](const httplib::Request &, httplib::Response &res) {
    const int at = ++now;
    for (int seen = most.load(); at > seen && !most.compare_exchange_weak(seen, at);) {
    }
    std::this_thread::sleep_for(answerDelay); // a far-away API
    --now;
    res.status = 201;
  });
  server.Start();
  auto loop = EventLoop::Create();
  auto pool = WorkPool::Create(2);
  EXPECT_TRUE(loop && pool);
  struct Ends : JobObserver {
    bool Changed(const std::string &, const Result<std::string> &) override { return true; }
    void JobEnded(const JobReport &report) override { ends.push_back(report.end); }
    std::vector<JobEnd> ends;
  } observer;
  auto queue = UploadQueue::Create(**loop, **pool, kApiKey, "", observer, settings);
  EXPECT_TRUE(queue);
  (*queue)->OnIdle([&] { (*loop)->Quit(); });
  for (const std::string &file : files) {
    (*queue)->Submit(file, UploadTarget{FileKind::Json, server.url() + "/api/incident/generic"});
  }
  EXPECT_TRUE((*loop)->Run());
  std::set<int> ports;
  for (const auto &request : server.requests()) {
    ports.insert(request.remotePort);
  }
  return {most.load(), observer.ends, ports.size()};
}

class UploadBurst : public UploadJob {
protected:
  std::vector<std::string> writeIncidents(int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(writeIncident("incident-" + std::to_string(i) + ".json"));
    }
    return files;
  }
};

// Against an API that answers late, many more than 8 requests are in flight, on more than 8
// but at most the allowed connections.
TEST_F(UploadBurst, ManyRequestsInFlightOnBoundedConnections) {
  const auto files = writeIncidents(160);

  const Burst burst = runBurst(files, UploadSettings{}, 200ms);

  EXPECT_EQ(burst.ends, std::vector<JobEnd>(files.size(), JobEnd::Uploaded));
  EXPECT_GT(burst.mostAtOnce, 8);
  EXPECT_LE(burst.mostAtOnce, static_cast<int>(MaxConnections));
  EXPECT_GT(burst.connections, 8u);
  EXPECT_LE(burst.connections, MaxConnections);
}

// An API that offers HTTP/2 gets every request of a burst on one connection, many at once, each
// body byte-exact.
TEST_F(UploadBurst, Http2CarriesTheBurstOnOneConnection) {
  if (!testing::HaveNode()) {
    GTEST_SKIP() << "needs node (scripts/install-deps)";
  }
  const testing::TestPki pki = testing::MakeTestPki();
  WriteFile(dir / "ca.pem", pki.caPem);
  const testing::H2Server server(pki, 200ms);
  std::vector<std::string> files;
  std::set<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    const std::string content = R"({"caseinfo":"incident )" + std::to_string(i) + R"("})";
    files.push_back(dir / ("incident-" + std::to_string(i) + ".json"));
    WriteFile(files.back(), content);
    Sha256 digest;
    digest.Update(*buildJSONBodyFrom(content, ""));
    expected.insert(*digest.Finish());
  }
  auto loop = EventLoop::Create();
  auto pool = WorkPool::Create(2);
  ASSERT_TRUE(loop && pool);
  struct Ends : JobObserver {
    bool Changed(const std::string &, const Result<std::string> &) override { return true; }
    void JobEnded(const JobReport &report) override { ends.push_back(report.end); }
    std::vector<JobEnd> ends;
  } observer;
  UploadSettings settings;
  settings.caFile = dir / "ca.pem";
  auto queue = UploadQueue::Create(**loop, **pool, kApiKey, "", observer, settings);
  ASSERT_TRUE(queue);
  (*queue)->OnIdle([&] { (*loop)->Quit(); });
  for (const std::string &file : files) {
    (*queue)->Submit(file, UploadTarget{FileKind::Json, server.url() + "/api/incident/generic"});
  }
  ASSERT_TRUE((*loop)->Run());

  EXPECT_EQ(observer.ends, std::vector<JobEnd>(files.size(), JobEnd::Uploaded));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), files.size());
  std::set<std::string> arrived;
  std::set<int> connections;
  int mostAtOnce = 0;
  for (const auto &request : requests) {
    arrived.insert(request.sha256);
    connections.insert(request.connection);
    mostAtOnce = std::max(mostAtOnce, request.inFlight);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/api/incident/generic");
  }
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_GT(mostAtOnce, 8);
}

// Documents held in memory by all jobs together stay within their bound: a job whose document
// does not fit waits for another to be freed, and every one is delivered.
TEST_F(UploadBurst, DocumentsInMemoryStayWithinTheirBound) {
  const auto files = writeIncidents(24);
  UploadSettings settings;
  settings.maxHeldBytes = 3 * kIncident.size(); // three documents

  const Burst burst = runBurst(files, settings, 50ms);

  EXPECT_EQ(burst.ends, std::vector<JobEnd>(files.size(), JobEnd::Uploaded));
  EXPECT_LE(burst.mostAtOnce, 3);
  EXPECT_GE(burst.mostAtOnce, 2);
}

// A large document over a slow link: each limit is far shorter than the whole transfer, which
// never stalls and so is delivered by its first attempt; a link that stops moving ends the
// attempt with a warning that says how far it got.
} // namespace
} // namespace orvex
