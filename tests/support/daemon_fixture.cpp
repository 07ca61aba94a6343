/*
 * Runs the daemon as a child process against a local HTTP server that records its uploads, so a
 * test can compare the files it wrote with the requests that came in. SetUp() registers the
 * handlers, configure() starts the server and writes the configuration, and start() launches the
 * daemon and waits for its scan. After that the server's threads append to delivered_ and pdfs_
 * under mu_ while the test takes copies under the same lock. Log checks search what the child has
 * printed so far, so they need a started daemon.
 */
#include "support/daemon_fixture.hpp"

#include "platform/sha256.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t keptHead = 4096;

// The description an incident record carries.
std::string descriptionOf(const std::string &body) {
  static constexpr std::string_view key = R"("incidentDescription":")";
  const std::size_t start = body.find(key);
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t begin = start + key.size();
  // The value ends at the next quote, so a test's description must contain none. Without a closing
  // quote the length becomes huge and substr() stops at the end of the body.
  return body.substr(begin, body.find('"', begin) - begin);
}

} // namespace

void DaemonFixture::SetUp() {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  for (const char *name : {"json", "pdf", "quarantine"}) {
    std::filesystem::create_directory(dirs / name);
  }
  // Connections stay open for the whole test, as a production server keeps them.
  server.KeepConnections(100000);
  server.Put("/api/incident/generic",
             [this](const httplib::Request &request, httplib::Response &response) {
               answerJson(request, response);
             });
  server.PutStreaming(
      "/api/incident/pdf",
      [this](const httplib::Request &request, httplib::Response &response,
             const httplib::ContentReader &reader) { receivePdf(request, response, reader); });
}

void DaemonFixture::answerJson(const httplib::Request &request, httplib::Response &response) {
  // Counted until the end of the handler, so time spent held or delayed is part of the overlap.
  const int now = ++jsonAtOnce_;
  int most = mostJsonAtOnce_.load();
  // A failed exchange reloads `most`, so the loop ends once another thread has stored something as
  // large: with now = 3 and most = 2, a rival's 4 stays in place.
  while (now > most && !mostJsonAtOnce_.compare_exchange_weak(most, now)) {
  }
  if (request.body.find("SLOW") != std::string::npos) {
    server.Hold(30s);
  }
  if (const int delay = jsonAnswerDelayMs; delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Each 503 takes one from the count, so 2 goes to 1 and then 0, not below. This comes ahead of
  // the REJECT check, so such a body can get a 503 first.
  if (int busy = busyJsonAnswers;
      busy > 0 && busyJsonAnswers.compare_exchange_strong(busy, busy - 1)) {
    response.status = 503;
    response.set_content("restarting", "text/plain");
  } else if (request.body.find("REJECT") != std::string::npos) {
    response.status = 400;
    response.set_content("rejected", "text/plain");
  } else {
    response.status = 200;
    const std::lock_guard lock(mu_);
    delivered_.push_back(descriptionOf(request.body));
  }
  --jsonAtOnce_;
}

void DaemonFixture::receivePdf(const httplib::Request &, httplib::Response &response,
                               const httplib::ContentReader &reader) {
  if (holdPdfs) {
    server.Hold(30s);
  }
  ArrivedPdf pdf;
  Sha256 sha;
  // The name arrives with the start of a part and its content in later calls, so it is kept here
  // to tell where a piece belongs.
  std::string field;
  const bool complete = reader(
      [&](const httplib::MultipartFormData &part) {
        field = part.name;
        if (part.name == "file") {
          pdf.filename = part.filename;
        }
        return true;
      },
      [&](const char *data, std::size_t length) {
        const std::string_view bytes(data, length);
        if (field == "incidentId") {
          pdf.incidentId.append(bytes);
        } else if (field == "file") {
          sha.Update(bytes);
          pdf.size += length;
          // Fills the head up to 4096 bytes: with 4000 stored, a piece of 8192 adds 96, and after
          // that nothing. Digest and size still cover the whole part.
          pdf.head.append(bytes.substr(0, keptHead - std::min(keptHead, pdf.head.size())));
        }
        return true;
      });
  // An upload cut short is left out of pdfs_, so an entry there is a form read to its end.
  if (!complete) {
    response.status = 400;
    return;
  }
  pdf.sha256 = sha.Finish().value_or("");
  response.status = 204;
  const std::lock_guard lock(mu_);
  pdfs_.push_back(std::move(pdf));
}

std::string DaemonFixture::jsonFile(std::string_view name) const {
  return dirs / "json" + "/" + std::string(name);
}

std::string DaemonFixture::pdfFile(std::string_view name) const {
  return dirs / "pdf" + "/" + std::string(name);
}

std::string DaemonFixture::quarantineDir() const {
  return dirs / "quarantine";
}

void DaemonFixture::configure() {
  // The server starts once, but the file is written on each call, so a changed apiUrl takes effect
  // at the next start.
  if (!serving_) {
    server.Start();
    serving_ = true;
  }
  sandbox.seedEtc("dunmark-orvex-connect.json",
                  R"({"api_key": "test-key", "api_url": ")" +
                      (apiUrl.empty() ? server.url() : apiUrl) + R"(", "json_dir": ")" +
                      dirs / "json" + R"(", "pdf_dir": ")" + dirs / "pdf" +
                      R"(", "quarantine_dir": ")" + quarantineDir() + R"("})",
                  0600);
}

// ASSERT_TRUE returns from this method alone, so after a missed scan the test body goes on unless
// it checks for a fatal failure.
void DaemonFixture::start(RunOptions options) {
  configure();
  if (!options.mountsOf) {
    options.isolated = &sandbox;
  }
  options.timeout = 300s;
  // try_emplace() leaves a value that the caller put in options.env alone.
  options.env.try_emplace("ORVEX_TEST_TIMINGS", timings);
  daemon = StartProcess({std::string(TimedExecutablePath), "daemon"}, options);
  // Files written from here on are new to it, not present at its start.
  ASSERT_TRUE(daemon->waitForLine(
      [](std::string_view line) {
        return line.find("msg=\"Scanned watched directories\"") != line.npos;
      },
      15s))
      << daemon->stdoutText() << daemon->stderrText();
}

RunResult DaemonFixture::runToItsEnd() {
  configure();
  RunOptions options;
  options.isolated = &sandbox;
  // The qualifier is needed: a plain Run would find the member of ::testing::Test.
  return testing::Run({"daemon"}, options);
}

RunResult DaemonFixture::terminate() {
  daemon->sendSignal(SIGTERM);
  auto result = daemon->waitExit(30s);
  EXPECT_TRUE(result) << "the daemon did not exit after SIGTERM";
  return result.value_or(RunResult{});
}

void DaemonFixture::kill() {
  daemon->sendSignal(SIGKILL);
  const auto result = daemon->waitExit(30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->signal, SIGKILL);
}

std::size_t DaemonFixture::records(std::initializer_list<std::string_view> needles) const {
  std::size_t count = 0;
  for (const std::string &line : daemon->stdoutLines()) {
    // Adds 1 for a line that has all the needles, in whichever order; an empty list matches each
    // line.
    count += std::all_of(needles.begin(), needles.end(), [&line](std::string_view needle) {
      return line.find(needle) != std::string::npos;
    });
  }
  return count;
}

bool DaemonFixture::waitForRecord(std::initializer_list<std::string_view> needles,
                                  std::chrono::milliseconds timeout) const {
  // Each try searches the output from its beginning, so a record printed before the call counts
  // too.
  return WaitFor([&] { return records(needles) > 0; }, timeout);
}

std::string DaemonFixture::incident(std::string_view description) {
  return R"({"CaseNumber": "B 1.1 240315 17", "casetime": "2024-03-15T21:47:10+01:00", )"
         R"("caseinfo": ")" +
         std::string(description) + R"("})";
}

std::vector<std::string> DaemonFixture::delivered() const {
  const std::lock_guard lock(mu_);
  return delivered_;
}

std::size_t DaemonFixture::deliveredCount(std::string_view description) const {
  const std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count(delivered_.begin(), delivered_.end(), description));
}

std::vector<ArrivedPdf> DaemonFixture::pdfs() const {
  const std::lock_guard lock(mu_);
  return pdfs_;
}

std::size_t DaemonFixture::jsonRequests() const {
  std::size_t count = 0;
  for (const RecordedRequest &request : server.requests()) {
    count += request.path == "/api/incident/generic";
  }
  return count;
}

std::vector<std::string> DaemonFixture::quarantined(bool asTheDaemonSeesIt) const {
  // /proc/<pid>/root resolves a path inside that process's mount namespace, so the daemon must
  // still be running.
  const std::string dir = asTheDaemonSeesIt
                              ? "/proc/" + std::to_string(daemon->pid()) + "/root" + quarantineDir()
                              : quarantineDir();
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t ThreadsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  // With an error_code the iterator does not throw on a failed read, so a process that is gone
  // counts as 0.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

long StatusKiB(pid_t pid, std::string_view field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      // stol() skips blanks and stops at the unit: for "VmHWM:" a line "VmHWM:  5120 kB" gives
      // 5120. The field must include the colon, as stol() throws on text that does not start with
      // a number.
      return std::stol(line.substr(field.size()));
    }
  }
  return 0;
}

} // namespace orvex::testing
