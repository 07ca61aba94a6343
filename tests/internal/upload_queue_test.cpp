/*
 * Drives single upload jobs from start to end against small local servers and judges each by what
 * it leaves behind: the log records in order, the requests the server saw, and the files in the
 * quarantine directory. A test registers its handler, starts the server, writes a document and
 * calls the uploader, which blocks until the job has ended, so the log can be read right after the
 * call. Tests that interrupt a running job put it on a second thread and wait for a log record or
 * a counted request before they request the stop. Record counts are exact, so an extra or missing
 * log line fails a test.
 */
#include "internal/uploader.hpp"
#include "platform/sha256.hpp"
#include "support/h2_server.hpp"
#include "support/http_server.hpp"
#include "support/log_records.hpp"
#include "support/paced_server.hpp"
#include "support/raw_server.hpp"
#include "support/tcp_counts.hpp"
#include "support/test_pki.hpp"
#include "support/testing.hpp"
#include "support/upload_driver.hpp"
#include "support/upload_job.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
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

// --- the job ---------------------------------------------------------------------------------

TEST_F(UploadJob, SuccessEndsWithUploadFinished) {
  HttpServer server;
  server.Put("/api/incident/generic",
             [](const httplib::Request &, httplib::Response &res) { res.status = 201; });
  server.Start();
  const std::string file = writeIncident();
  const std::string url = server.url() + "/api/incident/generic";

  Uploader(quarantine(), 5s, kDelay).UploadJSON({}, file, url, std::string(kApiKey));

  // The log holds two records only, so a delivery at the first attempt leaves no warning behind.
  // The 201 counts as success just as a 200 would.
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msg, "File sent successfully");
  EXPECT_EQ(records[0].attrs, (Attrs{{"url", url}, {"http_status", "201"}}));
  EXPECT_EQ(records[1].level, "INFO");
  EXPECT_EQ(records[1].msg, "Upload finished");
  EXPECT_EQ(records[1].attrs, (Attrs{{"file", file}, {"status", "uploaded"}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(requests[0].body, R"({"incidentLatitude":49.5,"incidentLocation":"Hauptstraße 5"})");
  EXPECT_FALSE(testing::Exists(quarantine()));
  // The key travels in the request, so each ending that writes log records has to keep it out of
  // them.
  expectNoKeyInLogs();
}

TEST_F(UploadJob, PdfIsSentAsForm) {
  HttpServer server;
  std::mutex mu;
  // The handler runs on a thread of the server while the test body runs on its own, so the value
  // is written and later read under the same mutex.
  std::string incidentId; // guarded by mu
  server.Put("/api/incident/pdf", [&](const httplib::Request &req, httplib::Response &) {
    const std::lock_guard lock(mu);
    incidentId = req.get_file_value("incidentId").content;
  });
  server.Start();
  const std::string file = dir / "X-9_alarm.pdf";
  // Four bytes are enough: the file is not empty, so the job is not skipped, and the content is
  // sent without a check that it is a complete PDF.
  WriteFile(file, "%PDF");

  Uploader(quarantine(), 5s, kDelay)
      .UploadPDF({}, file, server.url() + "/api/incident/pdf", std::string(kApiKey));

  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"File sent successfully", "Upload finished"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer " + std::string(kApiKey));
  const std::lock_guard lock(mu);
  // The id is taken from the file name: of "X-9_alarm.pdf" the part before the underscore remains,
  // "X-9", and its hyphen arrives as a space, "X 9".
  EXPECT_EQ(incidentId, "X 9");
}

TEST_F(UploadJob, RejectionIsFinalAndQuarantined) {
  HttpServer server;
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &res) {
    res.status = 400;
    res.set_content("missing incidentId", "text/plain");
  });
  server.Start();
  const std::string file = writeIncident();

  Uploader(quarantine(), 5s, kDelay)
      .UploadJSON({}, file, server.url() + "/api/incident/generic", std::string(kApiKey));

  // A 400 is an answer about the document, so one request is all the server gets, although five
  // attempts would be allowed for a failure in transport.
  EXPECT_EQ(server.requestCount(), 1u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].msg, "Server rejected upload, no retry");
  EXPECT_EQ(records[0].attrs, (Attrs{{"file", file},
                                     {"http_status", "400"},
                                     {"body", "missing incidentId"},
                                     {"status", "failed"}}));
  EXPECT_EQ(records[1].msg, "Copied failed file to quarantine");
  // The copy's name contains digits that change from run to run, so the path is taken from the
  // record, used to compare the whole attribute list, and then checked by its shape.
  const std::string dest = records[1].attr("dest");
  EXPECT_EQ(records[1].attrs,
            (Attrs{{"file", file}, {"dest", dest}, {"status", "failed_quarantined_copy"}}));
  // The match must cover the whole path: the copy lies directly in the quarantine directory and
  // keeps the stem and the extension, with an underscore, eight digits, a hyphen and six digits
  // between them.
  EXPECT_TRUE(std::regex_match(dest, std::regex(quarantine() + "/incident_\\d{8}-\\d{6}\\.json")))
      << dest;
  EXPECT_EQ(testing::ReadFile(dest), kIncident);
  EXPECT_EQ(testing::ReadFile(file), kIncident); // the source stays
  expectNoKeyInLogs();
}

TEST_F(UploadJob, TransportFailuresThenRejection) {
  // The first two connections are closed unanswered; the third gets a 500.
  const testing::RawServer server([](int connection) -> std::string {
    // Connections are numbered from 0, so 0 and 1 are closed and number 2, the third, is answered.
    // The zero Content-Length tells the client that the answer is complete, which gives the empty
    // body in the rejection record.
    return connection < 2 ? "" : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string url = server.url("/api/incident/generic");
  const std::string file = writeIncident();

  Uploader(quarantine(), 5s, kDelay).UploadJSON({}, file, url, std::string(kApiKey));

  EXPECT_EQ(server.accepted().size(), 3u);
  const auto records = logs.records();
  // Two warnings, the rejection and the copy make four records. Earlier failed attempts do not
  // change what a 500 means: it ends the job at once, with two of the five attempts unused.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].msg, "Upload attempt failed");
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attr("attempt"), "1");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The text after it comes from the transport and is left open.
  EXPECT_EQ(records[0].attr("error").rfind("Put \"" + url + "\": ", 0), 0u);
  EXPECT_EQ(records[1].msg, "Upload attempt failed");
  EXPECT_EQ(records[1].attr("attempt"), "2");
  EXPECT_EQ(records[2].msg, "Server rejected upload, no retry");
  EXPECT_EQ(records[2].attr("http_status"), "500");
  EXPECT_EQ(records[2].attr("body"), "");
  EXPECT_EQ(records[3].msg, "Copied failed file to quarantine");
  EXPECT_EQ(filesIn(quarantine()).size(), 1u);
}

TEST_F(UploadJob, FiveFailuresWaitDoublingDelaysThenQuarantine) {
  const std::string file = writeIncident();
  // Every connection is closed unanswered, so each attempt fails once it has connected.
  const testing::RawServer server([](int) { return std::string(); });
  Uploader(quarantine(), 5s, kDelay)
      .UploadJSON({}, file, server.url("/api/incident/generic"), std::string(kApiKey));
  // Taken before any check runs, so that the time spent on checks cannot stand in for the last
  // wait.
  const auto finished = std::chrono::steady_clock::now();

  const auto attempts = server.accepted();
  ASSERT_EQ(attempts.size(), 5u);
  // Each wait lasts at least its share: 1, 2, 4, 8 and 16 times the initial delay.
  for (std::size_t n = 1; n < attempts.size(); ++n) {
    // For n = 1 the shift gives 1, for n = 4 it gives 8, so the gaps between the five connections
    // are at least 1, 2, 4 and 8 delays. Only lower bounds are checked, because a loaded machine
    // can stretch a wait but must not shorten it.
    EXPECT_GE(attempts[n] - attempts[n - 1], kDelay * (1 << (n - 1))) << n;
  }
  // The fifth failure is followed by a wait too, 16 delays, before the job gives up. A job that
  // fails throughout thus waits 1 + 2 + 4 + 8 + 16 = 31 delays in all.
  EXPECT_GE(finished - attempts[4], kDelay * 16);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 7u);
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(records[n].msg, "Upload attempt failed");
    EXPECT_EQ(records[n].attr("file"), file);
    EXPECT_EQ(records[n].attr("attempt"), std::to_string(n + 1));
  }
  EXPECT_EQ(records[5].level, "ERROR");
  EXPECT_EQ(records[5].msg, "Failed to upload file after multiple retries");
  // The final error repeats that of the fifth attempt, records[4], so the last cause can be read
  // without the warnings before it.
  EXPECT_EQ(records[5].attrs,
            (Attrs{{"file", file}, {"error", records[4].attr("error")}, {"status", "failed"}}));
  EXPECT_EQ(records[6].msg, "Copied failed file to quarantine");
  EXPECT_EQ(filesIn(quarantine()).size(), 1u);
  expectNoKeyInLogs();
}

TEST_F(UploadJob, LiteralThatIsNotEmptyIsRetriedAsInvalidJson) {
  const std::string file = dir / "upper.json";
  // JSON literals are lower case, so this is neither valid JSON nor content that counts as empty.
  // The job must not skip it silently as it does a blank file.
  WriteFile(file, " NULL ");
  Uploader(quarantine(), 5s, 1ms).UploadJSON({}, file, closedUrl(), std::string(kApiKey));

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 7u);
  // The URL cannot be reached either, yet the error speaks of the JSON: the body is built before a
  // connection is tried. Such a failure still counts as an attempt and goes through all five.
  EXPECT_EQ(records[0].attr("error").rfind("invalid JSON in upper.json: ", 0), 0u);
  EXPECT_EQ(records[5].msg, "Failed to upload file after multiple retries");
  EXPECT_EQ(records[6].msg, "Copied failed file to quarantine");
}

TEST_F(UploadJob, EmptyFilesAreSkippedSilently) {
  HttpServer server;
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  const Uploader uploader(quarantine(), 5s, kDelay);
  const std::string url = server.url() + "/api/incident/generic";
  // Three forms of empty: no bytes at all, only white space, and an empty object with line breaks
  // around it, the last under an upper-case extension.
  WriteFile(dir / "zero.pdf", "");
  WriteFile(dir / "blank.json", " \n\t");
  WriteFile(dir / "braces.JSON", "\r\n{}\r\n");

  uploader.UploadPDF({}, dir / "zero.pdf", url, std::string(kApiKey));
  uploader.UploadJSON({}, dir / "blank.json", url, std::string(kApiKey));
  uploader.UploadJSON({}, dir / "braces.JSON", url, std::string(kApiKey));

  // A skipped job writes no record of any kind, not even "Upload finished", so whoever reads the
  // log cannot tell that it ran.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_FALSE(testing::Exists(quarantine()));
}

TEST_F(UploadJob, QuarantineDisabledKeepsFileInPlace) {
  HttpServer server;
  server.Put("/api/incident/generic",
             [](const httplib::Request &, httplib::Response &res) { res.status = 422; });
  server.Start();
  const std::string file = writeIncident();

  Uploader("", 5s, kDelay)
      .UploadJSON({}, file, server.url() + "/api/incident/generic", std::string(kApiKey));

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, "INFO");
  EXPECT_EQ(records[1].msg, "Quarantine disabled, keeping failed file in original directory");
  EXPECT_EQ(records[1].attrs, (Attrs{{"file", file}, {"status", "failed_not_quarantined"}}));
  // The directory holds the source and nothing else: the failed document was neither moved nor
  // removed, and no copy was put beside it.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"incident.json"}));
}

TEST_F(UploadJob, QuarantineFailuresAreLogged) {
  HttpServer server;
  server.Put("/api/incident/generic",
             [](const httplib::Request &, httplib::Response &res) { res.status = 409; });
  server.Start();
  const std::string url = server.url() + "/api/incident/generic";
  const std::string file = writeIncident();
  WriteFile(dir / "plainfile", "x");

  // The quarantine directory cannot exist beneath a regular file.
  const std::string blocked = dir / "plainfile/quarantine";
  Uploader(blocked, 5s, kDelay).UploadJSON({}, file, url, std::string(kApiKey));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].level, "ERROR");
  EXPECT_EQ(records[1].msg, "Failed to create quarantine directory");
  EXPECT_EQ(records[1].attr("dir"), blocked);
  // The wording of the error depends on the system, so the test only asks that the attribute is
  // there. With the count of two below, the record carries the directory and the error and nothing
  // more.
  EXPECT_NE(records[1].attr("error"), "<absent>");
  EXPECT_EQ(records[1].attrs.size(), 2u);
}

TEST_F(UploadJob, VanishedFileFailsFiveTimesAndCannotBeCopied) {
  // The file is never written, so the size check, each attempt and the final copy all fail on it
  // in turn.
  const std::string file = dir / "vanished.json";
  Uploader(quarantine(), 5s, 1ms).UploadJSON({}, file, closedUrl(), std::string(kApiKey));

  const auto records = logs.records();
  // One warning from the size check, five failed attempts, the giving up and the failed copy make
  // eight. A failed size check is not final, which is why the attempts start at record 1.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "Failed to check file size, proceeding with upload");
  EXPECT_EQ(records[0].attr("file"), file);
  EXPECT_EQ(records[0].attrs.size(), 2u);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(records[n].msg, "Upload attempt failed");
  }
  EXPECT_EQ(records[6].msg, "Failed to upload file after multiple retries");
  EXPECT_EQ(records[7].level, "ERROR");
  EXPECT_EQ(records[7].msg, "Failed to copy file to quarantine");
  EXPECT_EQ(records[7].attr("file"), file);
  EXPECT_EQ(records[7].attr("dest").rfind(quarantine() + "/vanished_", 0), 0u);
  EXPECT_EQ(records[7].attrs.size(), 3u);
}

TEST_F(UploadJob, CancelledBeforeFirstAttemptSendsNothing) {
  HttpServer server;
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  const std::string file = writeIncident();
  std::stop_source stop;
  // The stop is requested before the job begins, so the job has to look at the token before its
  // first attempt and not only while it waits.
  stop.request_stop();

  Uploader(quarantine(), 5s, kDelay)
      .UploadJSON(stop.get_token(), file, server.url() + "/api/incident/generic",
                  std::string(kApiKey));

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(records[0].msg, "Upload cancelled");
  EXPECT_EQ(records[0].attrs,
            (Attrs{{"file", file}, {"reason", "context canceled"}, {"status", "cancelled"}}));
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(UploadJob, CancelDuringBackoffEndsWithoutQuarantine) {
  const std::string file = writeIncident();
  // A backoff far longer than the test: only the cancellation can end it.
  const Uploader uploader(quarantine(), 5s, 60s);
  std::stop_source stop;
  // The call blocks until the job ends, so it needs its own thread for the test to cancel it from
  // outside.
  std::thread job(
      [&] { uploader.UploadJSON(stop.get_token(), file, closedUrl(), std::string(kApiKey)); });
  // The warning proves that the first attempt is over. A stop requested earlier could be noticed
  // before or during that attempt and would leave other records.
  ASSERT_TRUE(WaitFor([&] { return logs.contains("Upload attempt failed"); }));
  stop.request_stop();
  job.join();

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].attr("attempt"), "1");
  EXPECT_EQ(records[1].level, "INFO");
  EXPECT_EQ(records[1].msg, "Upload cancelled during backoff");
  EXPECT_EQ(records[1].attrs,
            (Attrs{{"file", file}, {"reason", "context canceled"}, {"status", "cancelled"}}));
  // A cancelled job has not failed for good: it leaves the document where it is and makes no
  // quarantine copy.
  EXPECT_FALSE(testing::Exists(quarantine()));
}

TEST_F(UploadJob, CancelDuringRequestCountsAsFailedAttemptThenStops) {
  HttpServer server;
  server.Put("/api/incident/generic",
             [&server](const httplib::Request &, httplib::Response &) { server.Hold(10s); });
  server.Start();
  const std::string file = writeIncident();
  const Uploader uploader(quarantine(), 30s, 60s);
  std::stop_source stop;
  std::thread job([&] {
    uploader.UploadJSON(stop.get_token(), file, server.url() + "/api/incident/generic",
                        std::string(kApiKey));
  });
  // Once the server has counted the request, the stop reaches a transfer under way and not a job
  // that has yet to begin.
  ASSERT_TRUE(WaitFor([&] { return server.requestCount() == 1; }));
  stop.request_stop();
  job.join();

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  // The interrupted request is logged as an ordinary failed attempt with the cancellation as its
  // error; the wait that follows then sees the stop and ends without a second request.
  EXPECT_EQ(records[0].msg, "Upload attempt failed");
  EXPECT_EQ(records[0].attr("attempt"), "1");
  EXPECT_NE(records[0].attr("error").find("context canceled"), std::string::npos);
  EXPECT_EQ(records[1].msg, "Upload cancelled during backoff");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_FALSE(testing::Exists(quarantine()));
}

TEST_F(UploadJob, ConcurrentJobsShareOneUploader) {
  HttpServer server;
  std::atomic<int> calls{0};
  server.Put("/api/incident/generic", [&calls](const httplib::Request &, httplib::Response &res) {
    // Every other job is rejected, so both endings run side by side.
    if (++calls % 2 == 0) {
      res.status = 400;
    }
  });
  server.Start();
  const Uploader uploader(quarantine(), 5s, kDelay);
  constexpr int kJobs = 6;
  std::vector<std::thread> jobs;
  for (int i = 0; i < kJobs; ++i) {
    const std::string file = writeIncident("incident-" + std::to_string(i) + ".json");
    // The file name is copied into the closure because it dies with the loop pass, while the
    // uploader and the server outlive the threads joined below.
    jobs.emplace_back([&uploader, &server, file] {
      uploader.UploadJSON({}, file, server.url() + "/api/incident/generic", std::string(kApiKey));
    });
  }
  for (auto &job : jobs) {
    job.join();
  }

  int finished = 0;
  int rejected = 0;
  // Which job is rejected depends on the order of arrival, so the endings are counted by message
  // and not tied to a file.
  for (const auto &record : logs.records()) {
    finished += record.msg == "Upload finished";
    rejected += record.msg == "Server rejected upload, no retry";
  }
  EXPECT_EQ(finished, kJobs / 2);
  EXPECT_EQ(rejected, kJobs / 2);
  EXPECT_EQ(filesIn(quarantine()).size(), static_cast<std::size_t>(kJobs / 2));
  expectNoKeyInLogs();
}

TEST_F(UploadJob, ASlowLinkDeliversAndAStalledOneSaysHowFarItGot) {
  ORVEX_SKIP_WITHOUT_TCP_COUNTS();
  const std::string file = dir / "B-7_alarm.pdf";
  WriteFile(file, std::string(256 * 1024, 'p'));
  const http::TimeLimits limits{300ms, 300ms, 300ms};
  {
    testing::PacedServer steady({.chunk = 32 * 1024, .pause = 20ms});
    const auto start = std::chrono::steady_clock::now();
    Uploader(quarantine(), limits, kDelay).UploadPDF({}, file, steady.url(), std::string(kApiKey));
    // 900 ms is three times each limit. Unless the transfer lasts longer than that, its success
    // would not show that the limits leave a slow but moving link alone.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 900ms) << "the link was not slow";
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"File sent successfully", "Upload finished"}));
  }
  // The records of the first half stay in the log, so the count taken here is the index of the
  // first record of the stalled job.
  const std::size_t before = logs.records().size();
  // The server stops after 64 of at least 256 KiB, so the transfer cannot complete and the attempt
  // has to end by its limit.
  testing::PacedServer stalling({.chunk = 32 * 1024, .pause = 1ms, .stopAfter = 64 * 1024});
  const std::stop_source stop;
  std::thread job([&] {
    Uploader(quarantine(), limits, kDelay)
        .UploadPDF(stop.get_token(), file, stalling.url(), std::string(kApiKey));
  });
  ASSERT_TRUE(WaitFor([&] { return logs.records().size() > before; }));
  // One warning is enough for the checks; the stop spares the remaining attempts, each of which
  // would stall again.
  stop.request_stop();
  job.join();
  const auto records = logs.records();
  EXPECT_EQ(records[before].level, "WARN");
  EXPECT_EQ(records[before].msg, "Upload attempt failed");
  const std::string error = records[before].attrs.back().second;
  // The byte counts are left open, since the system's socket buffers can take more than the server
  // has read.
  EXPECT_TRUE(std::regex_match(error, std::regex("Put \"" + stalling.url() +
                                                 "\": no progress for 300 ms, [0-9]+ of [0-9]+ "
                                                 "bytes sent")))
      << error;
}

} // namespace
} // namespace orvex
