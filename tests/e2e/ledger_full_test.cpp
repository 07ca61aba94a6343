// A ledger on a full disk, end to end: what is delivered while it cannot be written survives a
// crash of the daemon (kept under /run and taken in at the next start), and a stop in that state
// says what it leaves behind.
#include "support/daemon_fixture.hpp"
#include "support/fake_programs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

class FullLedger : public DaemonFixture {
protected:
  // Starts the daemon with its ledger on a small file system of its own, delivers `before`
  // files while the ledger takes them, fills the file system and delivers `during` more.
  void deliverWhileFull(int before, int during) {
    RunOptions small;
    small.tmpfs.push_back({"/var/lib/orvex-connect", 512 * 1024});
    start(small);
    state = "/proc/" + std::to_string(daemon->pid()) + "/root/var/lib/orvex-connect";
    for (int i = 0; i < before; ++i) {
      WriteFile(jsonFile("before-" + std::to_string(i) + ".json"),
                incident("before " + std::to_string(i)));
    }
    ASSERT_TRUE(WaitFor([&] {
      return records({"msg=\"Upload finished\""}) == std::size_t(before);
    })) << daemon->stdoutText();
    ASSERT_TRUE(waitForRecord({"msg=\"Nothing pending, waiting for changes\""}));
    const int fd = ::open((state + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
    for (int i = 0; i < during; ++i) {
      WriteFile(jsonFile("full-" + std::to_string(i) + ".json"),
                incident("while full " + std::to_string(i)));
    }
    ASSERT_TRUE(WaitFor([&] {
      return records({"msg=\"Upload finished\""}) == std::size_t(before + during);
    })) << daemon->stdoutText();
    ASSERT_TRUE(waitForRecord({"level=ERROR", "msg=\"Delivery ledger cannot be written"}))
        << daemon->stdoutText();
  }

  // The ledger as the full file system holds it, taken over to the sandbox's own /var/lib, as
  // freeing the space would leave it.
  void keepTheLedger() const {
    for (const char *name : {"state.db", "state.db-wal"}) {
      std::error_code missing;
      std::filesystem::copy_file(state + "/" + name, sandbox.stateFile(name),
                                 std::filesystem::copy_options::overwrite_existing, missing);
    }
  }

  std::string state;
};

TEST_F(FullLedger, DeliveriesWhileTheLedgerIsFullSurviveAKillAndAreNotSentAgain) {
  deliverWhileFull(3, 10);
  keepTheLedger();
  kill();
  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Delivery changes kept from the last run taken in\""}))
      << daemon->stdoutText();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=13 to_upload=0"}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(jsonRequests(), 13u) << "nothing delivered before the kill is sent again";
  // The next start finds them in the ledger itself: nothing is kept any more.
  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=13 to_upload=0"}));
  EXPECT_EQ(records({"msg=\"Delivery changes kept from the last run taken in\""}), 0u);
  EXPECT_EQ(terminate().exitCode, 0);
}

TEST_F(FullLedger, AStopWhileTheLedgerIsFullSaysWhatItLeavesAndTheNextStartSendsNothingAgain) {
  deliverWhileFull(2, 5);
  keepTheLedger();
  const RunResult stopped = terminate();
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_NE(stopped.out.find("level=ERROR msg=\"Stopping with delivery changes the ledger has not "
                             "taken\" unwritten=5 kept_in=/run/orvex-connect/kept-changes"),
            std::string::npos)
      << stopped.out;
  // status tells it as the daemon knew it: delivered, the ledger behind.
  FakePrograms fakes; // status asks systemctl first: never the host's
  fakes.addScript("systemctl", "exit 3");
  RunOptions isolated;
  isolated.isolated = &sandbox;
  isolated.env["PATH"] = fakes.dir();
  const RunResult told = testing::Run({"status", jsonFile("full-0.json")}, isolated);
  EXPECT_NE(told.out.find("  state:      delivered"), std::string::npos) << told.describe();
  const RunResult counts = testing::Run({"status"}, isolated);
  EXPECT_NE(counts.out.find("  delivered: 7\n"), std::string::npos) << counts.describe();
  EXPECT_NE(counts.out.find("  behind:    the ledger could not take 5 changes yet"),
            std::string::npos)
      << counts.describe();
  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=7 to_upload=0"}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(jsonRequests(), 7u);
}

} // namespace
} // namespace orvex::testing
