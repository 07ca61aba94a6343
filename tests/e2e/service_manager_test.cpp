// The daemon under a service manager that cannot be reached: it says so once, and runs on.
#include "support/daemon_fixture.hpp"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

class UnreachableServiceManager : public DaemonFixture {};

TEST_F(UnreachableServiceManager, FirstLostReportWarnsOnceAndTheDaemonWorksOn) {
  RunOptions options;
  // Nobody listens there; the watchdog asks for a ping every 50 ms.
  options.env = {{"NOTIFY_SOCKET", dirs / "no-manager"}, {"WATCHDOG_USEC", "100000"}};
  start(options);
  WriteFile(jsonFile("a.json"), incident("arrives"));
  // READY, pings for the quiet time and the upload, the status after the delivery.
  ASSERT_TRUE(WaitFor([this] { return deliveredCount("arrives") == 1; }, 30s));
  const RunResult ended = terminate(); // and STOPPING

  EXPECT_EQ(ended.exitCode, 0) << ended.describe();
  std::size_t warnings = 0;
  std::string warning;
  for (std::size_t at = 0;
       (at = ended.out.find("Cannot report to systemd", at)) != std::string::npos; ++at) {
    ++warnings;
    const std::size_t begin = ended.out.rfind('\n', at) + 1;
    warning = ended.out.substr(begin, ended.out.find('\n', at) - begin);
  }
  EXPECT_EQ(warnings, 1u) << ended.out;
  EXPECT_NE(warning.find(" level=WARN msg=\"Cannot report to systemd, readiness, status and "
                         "watchdog reports are lost\" report=READY error=\"notify " +
                         dirs / "no-manager" + ": no such file or directory\""),
            std::string::npos)
      << warning;
}

} // namespace
} // namespace orvex::testing
