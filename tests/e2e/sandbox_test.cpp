// The tests' sandbox keeps what the daemon left on this machine away from the program under
// test: a host's /var/lib/orvex-connect is stood in for by a directory bound over /var/lib in
// a mount namespace of the test's own, so the real /var/lib is never written.
#include "internal/ledger.hpp"
#include "support/executable.hpp"
#include "support/fake_programs.hpp"
#include "support/testing.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a thread whose mount namespace has `varLib` bound over /var/lib, so that
// children started there take it for the host's /var/lib. Returns what went wrong, or "".
std::string withHostVarLib(const std::string &varLib, const std::function<void()> &body) {
  std::string failure;
  std::thread thread([&] {
    // A mount namespace is per thread: the rest of the test process keeps the real one.
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("making / private: ") + std::strerror(errno);
    } else if (::mount(varLib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) {
      failure = std::string("binding over /var/lib: ") + std::strerror(errno);
    } else {
      try {
        body();
      } catch (const std::exception &error) {
        failure = error.what();
      }
    }
  });
  thread.join();
  return failure;
}

RunResult runShell(const std::string &script, const Sandbox *isolated) {
  RunOptions options;
  options.isolated = isolated;
  auto process = StartProcess({"/bin/sh", "-c", script}, options);
  return process->waitExit(10s).value_or(RunResult{});
}

TEST(Sandbox, HostLedgerDirectoryIsHiddenAndTheRestOfVarLibShows) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  TempDir host;
  {
    // A ledger as a daemon that once ran on this machine leaves it.
    auto opened = Ledger::Open(host / "orvex-connect");
    ASSERT_TRUE(opened) << opened.error().message();
    LedgerRow row;
    row.path = "/in/a.json";
    row.state = DeliveryState::Delivered;
    row.firstSeen = row.updated = 1700000000;
    LedgerChanges changes;
    changes.Put(row);
    ASSERT_TRUE(opened->ledger->Write(changes));
  }
  std::filesystem::create_directory(host / "other");
  WriteFile(host / "other/kept", "kept\n");
  Sandbox sandbox;
  FakePrograms tools;
  tools.add("systemctl", {.out = "active\n", .err = "", .exitCode = 0});
  RunResult unsandboxed;
  RunResult sandboxed;
  RunResult status;

  const std::string failure = withHostVarLib(host.path(), [&] {
    unsandboxed = runShell("test -s /var/lib/orvex-connect/state.db && echo visible", nullptr);
    sandboxed = runShell("ls -A /var/lib/orvex-connect; cat /var/lib/other/kept; "
                         "echo written > /var/lib/orvex-connect/new",
                         &sandbox);
    RunOptions options;
    options.isolated = &sandbox;
    options.env["PATH"] = tools.dir();
    status = testing::Run({"status"}, options);
  });

  ASSERT_EQ(failure, "");
  // Without the sandbox the stand-in is where the host's ledger would be.
  EXPECT_EQ(unsandboxed.out, "visible\n") << unsandboxed.describe();
  EXPECT_EQ(sandboxed.exitCode, 0) << sandboxed.describe();
  EXPECT_EQ(sandboxed.out, "kept\n");
  EXPECT_EQ(ReadFile(sandbox.stateFile("new")), "written\n");
  EXPECT_FALSE(Exists(host / "orvex-connect/new"));
  EXPECT_EQ(status.exitCode, 0) << status.describe();
  EXPECT_EQ(status.out, "active\nDelivery: no ledger yet at /var/lib/orvex-connect/state.db (the "
                        "daemon has not run)\n");
}

TEST(Sandbox, ChildSeesNoneOfTheRealHostsLedgerDirectory) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  Sandbox sandbox;

  const RunResult result = runShell("ls -A /var/lib/orvex-connect", &sandbox);

  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(result.out, "");
}

} // namespace
} // namespace orvex::testing
