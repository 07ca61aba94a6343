// What the daemon writes, and what happens when no one reads it: the real executable in a
// private mount namespace against a local HTTP server.
#include "support/executable.hpp"
#include "support/http_server.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

class DaemonOutput : public ::testing::Test {
protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_NAMESPACES();
    std::filesystem::create_directory(dirs / "json");
    server.Put("/api/incident/generic", [](const httplib::Request &, httplib::Response &response) {
      response.status = 200;
    });
    server.Start();
  }

  void configure(std::string_view apiUrl) const {
    sandbox.seedEtc("dunmark-orvex-connect.json",
                    R"({"api_key": "secret-test-key", "api_url": ")" + std::string(apiUrl) +
                        R"(", "json_dir": ")" + dirs / "json" + R"("})",
                    0600);
  }

  TempDir dirs;
  Sandbox sandbox;
  HttpServer server;
};

TEST_F(DaemonOutput, ClosedOutputDoesNotStopTheDaemon) {
  configure(server.url());
  RunOptions options;
  options.isolated = &sandbox;
  options.timeout = 120s;
  // `orvex-connect daemon | head -n 2`: the reader goes once the watches are in place.
  options.stdoutLineLimit = 2;
  auto daemon = StartProcess({std::string(ExecutablePath), "daemon"}, options);
  ASSERT_TRUE(daemon->waitForLine(
      [](std::string_view line) { return line.find("File watcher started") != line.npos; }, 10s))
      << daemon->stdoutText();

  // Every record from here on meets a broken pipe; the daemon still does its work.
  WriteFile(dirs / "json/first.json", R"({"caseNumber": "1"})");
  ASSERT_TRUE(WaitFor([&] { return server.requestCount() == 1; }, 20s)) << daemon->stderrText();
  WriteFile(dirs / "json/second.json", R"({"caseNumber": "2"})");
  ASSERT_TRUE(WaitFor([&] { return server.requestCount() == 2; }, 20s)) << daemon->stderrText();

  daemon->sendSignal(SIGTERM);
  const auto result = daemon->waitExit(20s);
  ASSERT_TRUE(result) << "daemon did not exit after SIGTERM";
  EXPECT_EQ(result->signal, 0) << result->describe();
  EXPECT_EQ(result->exitCode, 0) << result->describe();
}

TEST_F(DaemonOutput, RecordsNeverCarryTheKeyOrAUrlPassword) {
  configure("https://op:hunter2@server:x/api");
  RunOptions options;
  options.isolated = &sandbox;
  const RunResult result = testing::Run({"daemon"}, options);

  EXPECT_EQ(result.exitCode, 1) << result.describe();
  EXPECT_NE(
      result.out.find("error=\"api_url is invalid: parse \\\"https://op:***@server:x/api\\\": "
                      "invalid port after host\""),
      std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(result.out.find("secret-test-key"), std::string::npos);
  EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
}

} // namespace
} // namespace orvex::testing
