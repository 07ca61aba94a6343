/*
 * Tests how incident files become HTTP requests and how the answers are classified. JSON files are
 * reduced to a compact body and PDF files are wrapped in a multipart form whose incident id comes
 * from the file name; both then go out as a PUT through sendRequest. Its result is success, a
 * final HTTPError or a NotNowError that invites a later attempt, and the caller tells these apart
 * by searching the error chain. The body builders are tested on files in temporary directories,
 * the sending against a loopback server that records its requests. The last tests settle which
 * files count as empty.
 */
#include "internal/http_error.hpp"
#include "internal/quarantine.hpp"
#include "internal/uploader.hpp"
#include "support/http_server.hpp"
#include "support/log_records.hpp"
#include "support/testing.hpp"
#include "support/upload_driver.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using testing::Attrs;
using testing::buildJSONBody;
using testing::buildMultipartBody;
using testing::HttpServer;
using testing::isEmptyFile;
using testing::LogCapture;
using testing::TempDir;
using testing::Uploader;
using testing::WaitFor;
using testing::WriteFile;

const std::string kApiKey = "sk-live-7f3a9c1e5b";

// --- HTTPError -------------------------------------------------------------------------------

TEST(HTTPError, MessageCarriesStatusAndBodyAndSurvivesWrapping) {
  const Error plain = NewHTTPError(404, "no such \"incident\"");
  EXPECT_EQ(plain.message(), "HTTP Error: status code 404, body: no such \"incident\"");
  EXPECT_EQ(NewHTTPError(500, "").message(), "HTTP Error: status code 500, body: ");

  // Two layers of wrapping show that find walks the whole chain of causes and not just the
  // outermost error.
  const Error wrapped = Error::wrap("upload: ", Error::wrap("attempt: ", plain));
  const HTTPError *found = wrapped.find<HTTPError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 404);
  EXPECT_EQ(found->Body, "no such \"incident\"");
  // An error without an HTTPError in its chain gives a null pointer, so callers have to check
  // before they use the result.
  EXPECT_EQ(Error("connection refused").find<HTTPError>(), nullptr);
}

// --- sendRequest -----------------------------------------------------------------------------

TEST(SendRequest, PutsBodyWithOnlyContentTypeAndBearerKey) {
  LogCapture logs;
  HttpServer server;
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("accepted", "text/plain");
  });
  server.Start();
  const Uploader uploader("");
  const std::string url = server.url() + "/api/incident/generic";
  // Ends in a CRLF and a control byte, so trimming or re-encoding the body would show. It is 10
  // bytes long, which Content-Length must match.
  const std::string body = "{\"a\":1}\r\n\x01";

  // The empty stop token can never ask for a stop, so this request cannot be cancelled.
  const Status sent = uploader.sendRequest({}, url, body, "application/json", kApiKey);

  ASSERT_TRUE(sent) << sent.error().message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, body);
  // A multimap keeps repeated headers, so a second Authorization or Content-Type would make the
  // comparison fail.
  std::multimap<std::string, std::string> headers;
  for (const auto &[name, value] : requests[0].headers) {
    // The test server's library adds the four address entries itself, and Host and Accept belong
    // to the HTTP client. Everything else counts as sent on purpose and must be in the exact list
    // below.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT" && name != "Host" && name != "Accept") {
      headers.emplace(name, value);
    }
  }
  EXPECT_EQ(headers, (std::multimap<std::string, std::string>{
                         {"Authorization", "Bearer " + std::string(kApiKey)},
                         {"Content-Length", std::to_string(body.size())},
                         {"Content-Type", "application/json"}}));
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(records[0].msg, "File sent successfully");
  EXPECT_EQ(records[0].attrs, (Attrs{{"url", url}, {"http_status", "200"}}));
}

// A 2xx succeeds; 429, 502, 503 and 504 ask to be tried later (with what Retry-After asked
// for), and so do the refused credentials of 401, 403 and 407; every other status is a final
// HTTPError.
TEST(SendRequest, TwoHundredsSucceedNotNowStatusesRetryEveryOtherIsHTTPError) {
  enum class Outcome { Success, Rejected, NotNow };
  // The defaults describe a plain busy server with no Retry-After, so rows spell out only what
  // differs from that.
  const struct {
    int status;
    const char *body;
    Outcome outcome;
    const char *retryAfter = "";
    std::optional<std::chrono::seconds> askedFor = std::nullopt;
    const char *reason = "server busy or unavailable";
  } cases[] = {
      {200, "ok", Outcome::Success},
      {204, "", Outcome::Success},
      {299, "edge", Outcome::Success},
      {300, "choices", Outcome::Rejected},
      {302, "moved", Outcome::Rejected},
      {304, "", Outcome::Rejected},
      {401, "denied", Outcome::NotNow, "", std::nullopt, "the API did not accept the key"},
      {403, "", Outcome::NotNow, "", std::nullopt, "the API did not accept the key"},
      {407, "auth", Outcome::NotNow, "", std::nullopt, "the proxy asks for credentials"},
      {404, "", Outcome::Rejected},
      {500, "", Outcome::Rejected},
      {501, "", Outcome::Rejected, "5", std::nullopt},
      {429, "slow down", Outcome::NotNow, "7", 7s},
      {502, "", Outcome::NotNow},
      {503, "busy\nlater", Outcome::NotNow, "120", 120s},
      {504, "gateway", Outcome::NotNow, "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  HttpServer server;
  // The number in the path selects the row, so one route can play every status in the table.
  server.Put(R"(/status/(\d+))", [&cases](const httplib::Request &req, httplib::Response &res) {
    const int status = std::stoi(req.matches[1]);
    for (const auto &c : cases) {
      if (c.status == status) {
        res.status = status;
        // A redirect needs a target to be followed; /landing counts visits, and the test ends by
        // requiring none.
        if (status == 302) {
          res.set_header("Location", "/landing");
        }
        // Retry-After is sent with 501 too, which stays a final rejection: the status decides and
        // not the header. For 504 the header holds a date, which gives no waiting time, because
        // only a number of seconds such as "120" is expected to be read.
        if (*c.retryAfter != '\0') {
          res.set_header("Retry-After", c.retryAfter);
        }
        if (*c.body != '\0') {
          res.set_content(c.body, "text/plain");
        }
      }
    }
  });
  // Atomic because the handlers run on server threads while the test reads the count on its own.
  std::atomic<int> landings{0};
  auto landing = [&landings](const httplib::Request &, httplib::Response &) { ++landings; };
  server.Put("/landing", landing);
  server.Get("/landing", landing);
  server.Start();
  const Uploader uploader("");

  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh capture for each row, so that records of an earlier success are not counted again.
    LogCapture logs;
    const std::string url = server.url() + "/status/" + std::to_string(c.status);
    const Status sent = uploader.sendRequest({}, url, "{}", "application/json", kApiKey);
    if (c.outcome == Outcome::Success) {
      ASSERT_TRUE(sent) << sent.error().message();
      const auto records = logs.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].attrs, (Attrs{{"url", url}, {"http_status", std::to_string(c.status)}}));
    } else if (c.outcome == Outcome::Rejected) {
      ASSERT_FALSE(sent);
      const HTTPError *rejection = sent.error().find<HTTPError>();
      ASSERT_NE(rejection, nullptr) << sent.error().message();
      EXPECT_EQ(rejection->StatusCode, c.status);
      EXPECT_EQ(rejection->Body, c.body);
      EXPECT_EQ(sent.error().message(),
                "HTTP Error: status code " + std::to_string(c.status) + ", body: " + c.body);
      // A rejection is returned and not logged here; only success writes a record.
      EXPECT_TRUE(logs.lines().empty());
    } else {
      ASSERT_FALSE(sent);
      // The two error types exclude each other. A caller that looks for HTTPError first must not
      // mistake a status worth retrying for a final one.
      EXPECT_EQ(sent.error().find<HTTPError>(), nullptr);
      const NotNowError *notNow = sent.error().find<NotNowError>();
      ASSERT_NE(notNow, nullptr) << sent.error().message();
      EXPECT_EQ(notNow->StatusCode, c.status);
      EXPECT_EQ(notNow->RetryAfter, c.askedFor);
      EXPECT_EQ(sent.error().message(), std::string(c.reason) + ": status code " +
                                            std::to_string(c.status) + ", body: " + c.body);
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  EXPECT_EQ(landings.load(), 0);
}

TEST(SendRequest, CancellingSlowAnswerReturnsPromptlyWithoutHTTPError) {
  HttpServer server;
  server.Put("/slow", [&server](const httplib::Request &, httplib::Response &res) {
    // Holding the answer for 10 s, against the 2 s allowed at the end, shows that the call
    // returned because of the stop and not because the answer came.
    server.Hold(10s);
    res.status = 500;
  });
  server.Start();
  const Uploader uploader("");
  std::stop_source stop;
  std::thread canceller([&] {
    // Waits until the server has seen the request, so the stop arrives during the exchange and not
    // before it starts.
    WaitFor([&] { return server.requestCount() == 1; });
    stop.request_stop();
  });

  const auto started = std::chrono::steady_clock::now();
  const Status sent = uploader.sendRequest(stop.get_token(), server.url() + "/slow", "{}",
                                           "application/json", kApiKey);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Has to come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().find<HTTPError>(), nullptr);
  // Together with the absent HTTPError this lets callers tell a cancelled upload from one that the
  // API turned down.
  EXPECT_NE(sent.error().message().find("context canceled"), std::string::npos);
  EXPECT_LT(elapsed, 2s);
}

// --- bodies ----------------------------------------------------------------------------------

TEST(MultipartBody, LayoutIsExactForAGivenBoundary) {
  TempDir dir;
  // The length is passed because the text contains a zero byte, where a plain C string would end:
  // 8 characters, CR, LF, the zero byte, 0xff and 9 more make 21.
  const std::string content("%PDF-1.7\r\n\0\xff trailing", 21);
  WriteFile(dir / "ABC-123_alarm.pdf", content);

  // Passing the boundary makes the body predictable, so it can be compared byte by byte.
  const auto form = buildMultipartBody(dir / "ABC-123_alarm.pdf", "b0undary");

  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->contentType, "multipart/form-data; boundary=b0undary");
  // The id part comes from the file name: "ABC-123_alarm.pdf" loses "_alarm.pdf", and its dash
  // becomes a space. The file part keeps the full name without the directory.
  EXPECT_EQ(form->body, "--b0undary\r\n"
                        "Content-Disposition: form-data; name=\"incidentId\"\r\n"
                        "\r\n"
                        "ABC 123\r\n"
                        "--b0undary\r\n"
                        "Content-Disposition: form-data; name=\"file\"; "
                        "filename=\"ABC-123_alarm.pdf\"\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "\r\n" +
                            content +
                            "\r\n"
                            "--b0undary--\r\n");

  // Only the filename parameter escapes; the id keeps the quotes as they are.
  WriteFile(dir / "Say \"hi\"-now_2.pdf", "q");
  const auto quoted = buildMultipartBody(dir / "Say \"hi\"-now_2.pdf", "b");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->body, "--b\r\nContent-Disposition: form-data; name=\"incidentId\"\r\n\r\n"
                          "Say \"hi\" now\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
                          "filename=\"Say \\\"hi\\\"-now_2.pdf\"\r\nContent-Type: "
                          "application/octet-stream\r\n\r\nq\r\n--b--\r\n");
}

TEST(MultipartBody, BoundaryIsFreshLowerCaseHex) {
  TempDir dir;
  WriteFile(dir / "a.pdf", "x");
  const auto first = buildMultipartBody(dir / "a.pdf");
  const auto second = buildMultipartBody(dir / "a.pdf");
  ASSERT_TRUE(first && second);
  // regex_match has to cover the whole value, so exactly 60 digits are allowed and nothing may
  // follow them.
  const std::regex pattern("multipart/form-data; boundary=[0-9a-f]{60}");
  EXPECT_TRUE(std::regex_match(first->contentType, pattern)) << first->contentType;
  EXPECT_NE(first->contentType, second->contentType);
  // "multipart/form-data; boundary=" is 30 characters long, so substr(30) leaves the boundary
  // itself. The body must open with that same boundary, or a server could not split it.
  EXPECT_EQ(first->body.rfind("--" + first->contentType.substr(30) + "\r\n", 0), 0u);
}

TEST(MultipartBody, ServerParsesIncidentIdAndFileBytes) {
  TempDir dir;
  std::string content = "%PDF-1.4\n";
  // Adds each byte value once, including zero, CR and LF, so any text conversion on the way would
  // change the content.
  for (int i = 0; i < 256; ++i) {
    content += static_cast<char>(i);
  }
  const std::string path = dir / "ABC-123_alarm.pdf";
  WriteFile(path, content);
  const std::string quoted = dir / "Say \"hi\"-now_2.pdf";
  WriteFile(quoted, "q");

  LogCapture logs;
  HttpServer server;
  std::mutex mu;
  std::vector<httplib::MultipartFormDataMap> forms; // guarded by mu
  server.Put("/api/incident/pdf", [&](const httplib::Request &req, httplib::Response &) {
    // The handler runs on a server thread, so the list is locked here and again when the test
    // reads it.
    const std::lock_guard lock(mu);
    forms.push_back(req.files);
  });
  server.Start();
  const Uploader uploader("");

  ASSERT_TRUE(uploader.sendMultipart({}, path, server.url() + "/api/incident/pdf", kApiKey));
  ASSERT_TRUE(uploader.sendMultipart({}, quoted, server.url() + "/api/incident/pdf", kApiKey));

  const std::lock_guard lock(mu);
  ASSERT_EQ(forms.size(), 2u);
  // Two named parts and no more: the id and the file.
  ASSERT_EQ(forms[0].size(), 2u);
  EXPECT_EQ(forms[0].find("incidentId")->second.content, "ABC 123");
  const auto &file = forms[0].find("file")->second;
  EXPECT_EQ(file.filename, "ABC-123_alarm.pdf");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary content.
  EXPECT_TRUE(file.content == content);
  // The id keeps the quotes as they are; only the filename parameter escapes them.
  EXPECT_EQ(forms[1].find("incidentId")->second.content, "Say \"hi\" now");
  const auto requests = server.requests();
  EXPECT_EQ(
      requests[0].headers.find("Content-Type")->second.rfind("multipart/form-data; boundary=", 0),
      0u);
}

TEST(MultipartBody, FilenameEscaping) {
  const struct {
    const char *name, *escaped;
  } cases[] = {
      {"plain.pdf", "plain.pdf"},
      {"a\"b.pdf", "a\\\"b.pdf"},
      {"a\\b.pdf", "a\\\\b.pdf"},
      {"line\r\nbreak.pdf", "line%0D%0Abreak.pdf"},
      {"Übung ärger.pdf", "Übung ärger.pdf"},
      {"%0A.pdf", "%0A.pdf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeFormFilename(c.name), c.escaped);
  }
}

TEST(MultipartBody, UnreadableFileIsReturnedAndNothingIsSent) {
  TempDir dir;
  HttpServer server;
  server.Put("/api/incident/pdf", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  const Status sent =
      Uploader("").sendMultipart({}, dir / "gone.pdf", server.url() + "/api/incident/pdf", kApiKey);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("gone.pdf"), std::string::npos);
  // The file is read before anything is sent, so a file that has vanished costs no request and the
  // server never sees half a form.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(PdfIncidentId, TakenFromFileName) {
  const struct {
    const char *path, *id;
  } cases[] = {
      {"ABC-123_alarm.pdf", "ABC 123"},
      {"/data/pdf/ABC-123_alarm.pdf", "ABC 123"},
      {"a_b_c.pdf", "a_b"},
      {"report.final.pdf", "report.final"},
      {"2024-05-01.pdf", "2024 05 01"},
      {"_x.pdf", ""},
      {".pdf", ""},
      {"noextension", "noextension"},
      {"a-b_c-d_e.PDF", "a b_c d"},
      {"/dir.with.dots/name", "name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parsePdfFilename(c.path), c.id);
  }
}

TEST(JsonBody, IncidentRecordIsSentCompactAndSorted) {
  TempDir dir;
  WriteFile(dir / "a.json", R"({"zzz":1,"caselocation":"Haupt <5> & Co","caselat":49.50})");
  const auto body = buildJSONBody(dir / "a.json");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            R"({"incidentLatitude":49.5,"incidentLocation":"Haupt \u003c5\u003e \u0026 Co"})");

  // A bare null counts as a record without fields and gives an empty object, unlike other values
  // that are not objects.
  WriteFile(dir / "null.json", " null ");
  const auto empty = buildJSONBody(dir / "null.json");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "{}");
}

TEST(JsonBody, NonObjectIsInvalidJsonNamingTheBaseName) {
  TempDir dir;
  // The list mixes valid JSON that is not an object, a document cut short, a second value after
  // the first and 1e999, which is too large for a double. One message prefix covers them all.
  for (const char *content : {"[1,2]", "\"text\"", "42", "true", "{\"a\":", "{} {}", "1e999"}) {
    SCOPED_TRACE(content);
    WriteFile(dir / "doc.json", content);
    const auto body = buildJSONBody(dir / "doc.json");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message().rfind("invalid JSON in doc.json: ", 0), 0u)
        << body.error().message();
    // The parser's own complaint stays available as the cause, apart from the prefix with the file
    // name.
    ASSERT_NE(body.error().cause(), nullptr);
    EXPECT_FALSE(body.error().cause()->message().empty());
  }
}

TEST(JsonBody, InvalidDocumentIsNotSent) {
  TempDir dir;
  // Malformed as well as not an object; either way the refusal must come before any request.
  WriteFile(dir / "list.json", "[]  [");
  HttpServer server;
  server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  const Status sent = Uploader("").sendJSONBody({}, dir / "list.json",
                                                server.url() + "/api/incident/generic", kApiKey);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().rfind("invalid JSON in list.json: ", 0), 0u);
  EXPECT_EQ(server.requestCount(), 0u);
}

// --- emptiness and quarantine names --------------------------------------------------------

TEST(IsEmptyFile, OnlyNothingAndEmptyLiteralsInJsonCount) {
  const struct {
    const char *name;
    std::string content;
    bool empty;
  } cases[] = {
      {"a.json", "", true},
      {"a.pdf", "", true},
      {"a", "", true},
      {"a.json", " \t\r\n\v\f", true},
      {"a.json", "\xc2\x85\xc2\xa0{}\xe3\x80\x80", true}, // U+0085, U+00A0, U+3000
      {"a.json", "\n  []  \n", true},
      {"a.JSON", "null", true},
      {"a.Json", " \"\" ", true},
      {"a.json", "NULL", false},
      {"a.json", "[ ]", false},
      {"a.json", "{ }", false},
      {"a.json", "0", false},
      {"a.json", "\"\"\"\"", false},
      {"a.json", "\xff", false},
      {"a.json", "{\"a\":1}", false},
      {"a.pdf", " {} ", false},
      {"a.pdf", "   ", false},
      {"a.json.bak", "  ", false},
      {"json", "{}", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " [" + c.content + "]");
    TempDir dir;
    // Each row gets its own directory because many rows use the same file name.
    WriteFile(dir / c.name, c.content);
    const auto empty = isEmptyFile(dir / c.name);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(*empty, c.empty);
  }
}

TEST(IsEmptyFile, MissingFileIsAnError) {
  TempDir dir;
  const auto empty = isEmptyFile(dir / "gone.json");
  // A missing file is neither empty nor full: the caller gets an error that names it and must not
  // read it as "empty".
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("gone.json"), std::string::npos);
}

TEST(IsEmptyFile, FollowsSymbolicLinks) {
  TempDir dir;
  WriteFile(dir / "target.json", "{\"a\":1}");
  std::filesystem::create_symlink(dir / "target.json", dir / "link.json");
  const auto empty = isEmptyFile(dir / "link.json");
  ASSERT_TRUE(empty);
  // The answer describes the file the link points to, which holds an object with one field.
  EXPECT_FALSE(*empty);
}

} // namespace
} // namespace orvex
