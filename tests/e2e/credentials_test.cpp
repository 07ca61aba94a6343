// Refused credentials end to end: a key the API does not accept (yet) and a proxy that asks for
// credentials are not the document's fault. The file stays pending, is sent again, and is
// delivered once the credentials are right; nothing is rejected or quarantined.
#include "internal/ledger.hpp"
#include "support/daemon_fixture.hpp"
#include "support/tinyproxy.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

class Credentials : public DaemonFixture {
protected:
  // The ledger's state for a file of the JSON directory, read once the daemon has stopped.
  std::string stateOf(std::string_view name) {
    auto ledger = Ledger::OpenReadOnly(sandbox.stateFile("state.db"));
    if (!ledger) {
      return "no ledger: " + ledger.error().message();
    }
    auto row = (*ledger)->Find(jsonFile(name));
    if (!row || !*row) {
      return "no row";
    }
    return StateName((**row).state);
  }
};

// The API refuses the first request for each file, as it does between a key's rotation and the
// station's new key: 401 for one file, 403 for the other. Each is sent again after the usual
// wait with a warning that says the key was refused, and delivered.
TEST_F(Credentials, KeyRefusedWith401Or403IsRetriedAndDelivered) {
  HttpServer api;
  api.KeepConnections(1000);
  std::mutex mu;
  std::map<int, int> requests; // per refusing status, how many requests came
  std::vector<std::string> accepted;
  api.Put("/api/incident/generic",
          [&](const httplib::Request &request, httplib::Response &response) {
            const int status = request.body.find("refused-401") != std::string::npos ? 401 : 403;
            const std::lock_guard lock(mu);
            if (requests[status]++ == 0) {
              response.status = status;
              response.set_content("invalid API key", "text/plain");
              return;
            }
            accepted.push_back(status == 401 ? "401" : "403");
            response.status = 200;
          });
  api.Start();
  apiUrl = api.url();
  start();

  WriteFile(jsonFile("a.json"), incident("refused-401"));
  WriteFile(jsonFile("b.json"), incident("refused-403"));

  ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == 2; }, 20s))
      << daemon->stdoutText();
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(records({"level=WARN", "msg=\"Upload attempt failed\"", "attempt=1",
                       "the API did not accept the key: status code " + std::to_string(status) +
                           ", body: invalid API key"}),
              1u)
        << daemon->stdoutText();
  }
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(records({"Server rejected upload"}), 0u);
  EXPECT_EQ(records({"level=ERROR"}), 0u);
  EXPECT_TRUE(quarantined().empty());
  {
    const std::lock_guard lock(mu);
    EXPECT_EQ(requests, (std::map<int, int>{{401, 2}, {403, 2}}));
    EXPECT_EQ(accepted.size(), 2u);
  }
  EXPECT_EQ(stateOf("a.json"), "delivered");
  EXPECT_EQ(stateOf("b.json"), "delivered");
}

// A proxy with BasicAuth (Debian's tinyproxy) between the station and the API: without its
// credentials every attempt meets 407, and the warning says that the proxy wants credentials.
// Once the service's environment carries them (a restart), the pending file is delivered.
TEST_F(Credentials, ProxyThatAsksForCredentialsHoldsTheFileUntilTheyAreSet) {
  if (!Tinyproxy::Available()) {
    GTEST_SKIP() << "needs tinyproxy (scripts/install-deps)";
  }
  const Tinyproxy proxy("station", "s3cret");
  const std::string proxyAddress = proxy.address();

  RunOptions withoutCredentials;
  withoutCredentials.env["http_proxy"] = "http://" + proxyAddress;
  start(withoutCredentials);
  WriteFile(jsonFile("held.json"), incident("through the proxy"));
  ASSERT_TRUE(waitForRecord({"level=WARN", "msg=\"Upload attempt failed\"", "attempt=1",
                             "the proxy asks for credentials: status code 407"}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(stateOf("held.json"), "pending");

  RunOptions withCredentials;
  withCredentials.env["http_proxy"] = "http://station:s3cret@" + proxyAddress;
  start(withCredentials);
  ASSERT_TRUE(waitForRecord({"msg=\"Upload finished\""})) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"through the proxy"}));
  EXPECT_EQ(records({"level=WARN"}), 0u) << daemon->stdoutText();
  EXPECT_TRUE(quarantined().empty());
  EXPECT_EQ(stateOf("held.json"), "delivered");
}

} // namespace
} // namespace orvex::testing
