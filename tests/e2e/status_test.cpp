// `status FILE...` through the real executable: what the ledger the daemon wrote knows of each
// file, and what `status` says to a user who may not read the ledger.
#include "internal/ledger.hpp"
#include "support/daemon_fixture.hpp"
#include "support/fake_programs.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <regex>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A moment as `status` writes it.
const std::string kMoment = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

// The test on this fixture runs the daemon twice over one sandbox, so status finds a single ledger
// holding the results of both runs.
class FileStatus : public DaemonFixture {};

TEST_F(FileStatus, EachFileSaysItsStateWhenItsAttemptsItsLastErrorAndItsQuarantineCopy) {
  start();
  WriteFile(jsonFile("delivered.json"), incident("arrives"));
  WriteFile(jsonFile("rejected.json"), incident("REJECT this one"));
  ASSERT_TRUE(WaitFor([this] { return deliveredCount("arrives") == 1; }, 30s));
  // The server's answer alone is not enough to go on: the quarantine copy is made after it, and
  // stopping the daemon earlier could leave the copy out.
  ASSERT_TRUE(waitForRecord({"Copied failed file to quarantine"}, 30s)) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  // Seen by this start, then stopped before its upload: pending.
  busyJsonAnswers = 1 << 30;
  // The busy answers are set before this start, and 1 << 30 of them, over a billion, will not run
  // out. The upload of pending.json therefore cannot succeed before the daemon is stopped.
  start();
  WriteFile(jsonFile("pending.json"), incident("waits"));
  ASSERT_TRUE(waitForRecord({"Upload attempt failed", "pending.json"}, 30s));
  EXPECT_EQ(terminate().exitCode, 0);
  // The rejected file alone may have been copied; the index below relies on there being exactly
  // one.
  ASSERT_EQ(quarantined().size(), 1u);
  const std::string copy = quarantineDir() + "/" + quarantined()[0];

  FakePrograms fakes;
  fakes.add("systemctl", {.out = "active\n", .err = "", .exitCode = 0});
  RunOptions options;
  options.isolated = &sandbox;
  options.env["PATH"] = fakes.dir();
  // A path as a person may write it names the ledger's clean one.
  const std::string unclean = dirs / "json/../json/delivered.json";
  // The files are named in another order than they were written, which shows that the output
  // follows the arguments. The unclean path has to come back in its clean form.
  const RunResult result = testing::Run({"status", jsonFile("rejected.json"), unclean,
                                         jsonFile("pending.json"), jsonFile("unknown.json")},
                                        options);
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_TRUE(fakes.calls("systemctl").empty()) << "the files' story alone";

  // Each file's lines, in the order given; moments as "<moment>".
  const std::string expected =
      jsonFile("rejected.json") + ":\n" +
      "  state:      rejected\n"
      "  last tried: <moment>\n"
      "  attempts:   1\n"
      "  quarantine: " +
      copy + "\n" + jsonFile("delivered.json") + ":\n" +
      "  state:      delivered\n"
      "  delivered:  <moment>\n"
      "  attempts:   1\n" +
      jsonFile("pending.json") + ":\n" + "  state:      pending since <moment>\n" +
      jsonFile("unknown.json") +
      ": not in the ledger (never seen in json_dir or pdf_dir by the daemon)\n";
  // Moments differ from run to run, so each one is replaced by a fixed word before comparing.
  const std::string shown = std::regex_replace(result.out, std::regex(kMoment), "<moment>");
  // A rejection's reason: the status and the start of the server's body.
  EXPECT_THAT(shown, HasSubstr("  attempts:   1\n"
                               "  last error: HTTP Error: status code 400, body: rejected\n"
                               "  quarantine: "));
  // Drops each "last error" line, as the expected text has none; the rejection's was checked just
  // above. The pending file must show its state line alone, with no count for the upload that was
  // cut off.
  EXPECT_EQ(std::regex_replace(shown, std::regex("  last error: [^\n]*\n"), ""), expected);
}

TEST(FileStatusOfEveryState, ShowsWhatTheRowHoldsWithALongErrorCutToOneSafeLine) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  const Sandbox sandbox;
  // A server's body over several lines, with a terminal's escape sequence, and long.
  const std::string body = "line one\nline two\x1b[31m" + std::string(300, 'x');
  const std::string error = "HTTP Error: status code 400, body: " + body;
  // The newline and the escape character each become one space. The text up to "[31m" is 57
  // characters long, so 143 of the 300 x's fit before the cut at 200, and the ellipsis comes on
  // top.
  const std::string shownError = "HTTP Error: status code 400, body: line one line two [31m" +
                                 std::string(200 - 57, 'x') + "…";
  // Each row pairs ledger fields with the lines they must produce. Zero attempts, an empty error
  // and an empty copy leave their lines out, as big.json and empty.json show. Delivered is covered
  // by the test above.
  const struct {
    std::string name;
    DeliveryState state;
    int attempts;
    std::string lastError;
    std::string copy;
    std::string shown; // after the path's line
  } rows[] = {
      {"rejected.json", DeliveryState::Rejected, 1, error, "/q/rejected_20270103-101500.json",
       "  state:      rejected\n  last tried: <moment>\n  attempts:   1\n  last error: " +
           shownError + "\n  quarantine: /q/rejected_20270103-101500.json\n"},
      {"gave-up.json", DeliveryState::Pending, 5, "Put \"http://api/x\": connection refused",
       "/q/gave-up_20270103-101500.json",
       "  state:      pending since <moment>\n  last tried: <moment>\n  attempts:   5\n"
       "  last error: Put \"http://api/x\": connection refused\n"
       "  quarantine: /q/gave-up_20270103-101500.json\n"},
      {"big.json", DeliveryState::TooLarge, 0, "", "/q/big_20270103-101500.json",
       "  state:      too_large\n  quarantine: /q/big_20270103-101500.json\n"},
      {"present.json", DeliveryState::Present, 0, "", "",
       "  state:      present\n  seen:       <moment> (there at the first start)\n"},
      {"empty.json", DeliveryState::Empty, 0, "", "", "  state:      empty\n"},
  };
  std::vector<std::string> args = {"status"};
  std::string expected;
  {
    auto opened = Ledger::Open(std::filesystem::path(sandbox.stateFile("state.db")).parent_path());
    ASSERT_TRUE(opened) << opened.error().message();
    LedgerChanges changes;
    // Arguments and expected text grow in the same pass, so both keep the order of the rows.
    for (const auto &r : rows) {
      LedgerRow row;
      row.path = "/in/" + r.name;
      row.state = r.state;
      row.attempts = r.attempts;
      row.lastError = r.lastError;
      row.quarantineCopy = r.copy;
      // One moment serves all rows; the output is compared with its moments replaced, so the value
      // itself is not checked.
      row.firstSeen = row.updated = 1797426333;
      changes.Put(row);
      args.push_back(row.path);
      expected += row.path + ":\n" + r.shown;
    }
    ASSERT_TRUE(opened->ledger->Write(changes));
  }
  RunOptions options;
  options.isolated = &sandbox;
  const RunResult result = testing::Run(args, options);
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(std::regex_replace(result.out, std::regex(kMoment), "<moment>"), expected);
}

TEST(StatusWithoutRights, SaysToRunItWithSudoAndExitsZero) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  const Sandbox sandbox;
  // A ledger as the daemon leaves it: its directory is root's alone.
  auto opened = Ledger::Open(std::filesystem::path(sandbox.stateFile("state.db")).parent_path());
  ASSERT_TRUE(opened) << opened.error().message();
  // Closes the ledger but leaves its file in place, so the runs below meet an existing file that
  // they may not read.
  opened->ledger.reset();
  FakePrograms fakes;
  fakes.add("systemctl", {.out = "active\n", .err = "", .exitCode = 0});
  // The bare command and the one with a file must both end in the same message.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"status"}, {"status", "/srv/incidents/a.json"}}) {
    // One or two arguments tell the two cases apart in a failure report.
    SCOPED_TRACE(args.size());
    RunOptions options;
    options.isolated = &sandbox;
    options.env["PATH"] = fakes.dir();
    // The sandbox is entered with full rights; setpriv gives them up just before the program
    // starts.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", std::string(ExecutablePath)};
    command.insert(command.end(), args.begin(), args.end());
    const auto process = StartProcess(command, options);
    const auto result = process->waitExit(30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0) << result->describe();
    // Only the end is compared, because the bare command may show systemctl's answer first.
    EXPECT_THAT(result->out, ::testing::EndsWith("Delivery: cannot read the ledger (run it with "
                                                 "sudo): open /var/lib/orvex-connect/state.db: "
                                                 "permission denied\n"))
        << result->describe();
  }
}

} // namespace
} // namespace orvex::testing
