// Durable delivery end to end: what the daemon owes the API survives shutdowns, crashes, lost
// events, vanished directories, slow writers and a damaged ledger.
#include "internal/settings.hpp"
#include "support/daemon_fixture.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <thread>
#include <unistd.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

// Pads to four digits, so numbered("crash-", 7) gives "crash-0007". The min keeps the unsigned
// subtraction from wrapping: a number of five digits or more gets no zeros and is not cut.
std::string numbered(std::string_view prefix, int n) {
  std::string digits = std::to_string(n);
  return std::string(prefix) + std::string(4 - std::min<std::size_t>(digits.size(), 4), '0') +
         digits;
}

// Builds the two counts of the start-up scan as one piece of text, so they have to come from the
// same record: scanned(4, 2) ends in "files=4 to_upload=2".
std::string scanned(int files, int toUpload) {
  return "msg=\"Scanned watched directories\" files=" + std::to_string(files) +
         " to_upload=" + std::to_string(toUpload);
}

// The one-letter state in /proc/<pid>/stat ('T' when stopped).
char StateOf(pid_t pid) {
  // The process name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end to find the bracket that closes it.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  // The state is two characters past the bracket: in "12 (a b) T 1" the ')' is at 7 and the 'T' at
  // 9. An empty read gives '?'. The npos test has to come first, because npos + 2 wraps round to
  // 1.
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The server sees a request before the daemon has read and recorded the answer. What has arrived
// and what the daemon knows to be done are therefore two questions, asked through delivered() and
// waitForFinished().
class Delivery : public DaemonFixture {
protected:
  // Waits until the daemon has recorded `count` finished uploads, so that none of them is
  // still in flight when it is stopped.
  bool waitForFinished(std::size_t count, std::chrono::milliseconds timeout = 30s) const {
    // The count is a total, not the number since the call: a test that already has two finished
    // uploads waits for 3 to see one more.
    return WaitFor([&] { return records({"msg=\"Upload finished\""}) >= count; }, timeout);
  }

  // Uploads of different files may arrive in either order, so tests that only care which ones came
  // compare this sorted copy. A test about order uses delivered() itself.
  std::vector<std::string> sortedDelivered() const {
    std::vector<std::string> all = delivered();
    std::sort(all.begin(), all.end());
    return all;
  }
};

// Three runs share one state directory and one server. The first scan owes nothing for files it
// finds present, the second owes only what changed since, and the third owes nothing again.
TEST_F(Delivery, PresentFilesStayAndFilesWrittenWhileStoppedGoAtTheNextStart) {
  WriteFile(jsonFile("present.json"), incident("present"));
  WriteFile(jsonFile("edited.json"), incident("edited v1"));
  WriteFile(pdfFile("PRE-1_present.pdf"), "%PDF present");
  start();
  // Waiting for the scan matters for the next run too: its count of 2 rests on these three files
  // having been seen before the stop.
  ASSERT_TRUE(waitForRecord({scanned(3, 0)})) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_TRUE(Exists(sandbox.stateFile("state.db")));
  // Counts requests, not accepted documents, so even a failed attempt to send a present file would
  // show here.
  EXPECT_EQ(server.requestCount(), 0u);

  // While it is stopped: a new file, and a new version of one that was present.
  WriteFile(jsonFile("while-stopped.json"), incident("while stopped"));
  // The new description is as long as the old one, so the change has to be noticed without a
  // longer text giving it away.
  WriteFile(jsonFile("edited.json"), incident("edited v2"));
  start();
  // Four files are the three from before plus while-stopped.json. Two are owed: that one and the
  // edited one, while present.json and the PDF stay unsent.
  ASSERT_TRUE(waitForRecord({scanned(4, 2)})) << daemon->stdoutText();
  ASSERT_TRUE(waitForFinished(2)) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(sortedDelivered(), (std::vector<std::string>{"edited v2", "while stopped"}));

  // What was delivered stays delivered.
  start();
  ASSERT_TRUE(waitForRecord({scanned(4, 0)})) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  // The server outlives the daemon's restarts, so this is the total of all three runs: two uploads
  // from the second and none from the third.
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(pdfs().empty());
}

TEST_F(Delivery, AnApiThatIsBusyOnceGetsTheFileOnTheNextAttemptAndTheLedgerKeepsIt) {
  busyJsonAnswers = 1;
  start();
  WriteFile(jsonFile("busy.json"), incident("busy"));
  ASSERT_TRUE(waitForFinished(1)) << daemon->stdoutText();
  EXPECT_EQ(records({"msg=\"Upload attempt failed\"", "status code 503"}), 1u)
      << daemon->stdoutText();
  EXPECT_EQ(records({"level=ERROR"}), 0u) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(jsonRequests(), 2u);
  EXPECT_EQ(delivered(), std::vector<std::string>{"busy"});
  EXPECT_TRUE(quarantined().empty());

  // The ledger holds it as delivered: the next start sends nothing.
  start();
  ASSERT_TRUE(waitForRecord({scanned(1, 0)})) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(jsonRequests(), 2u);
}

// Catches two files at different stages when the daemon stops, one waiting to retry and one not
// yet tried, and expects the next start to owe both.
TEST_F(Delivery, FilesInterruptedByShutdownGoAtTheNextStart) {
  apiUrl = "http://127.0.0.1:" + std::to_string(UnusedPort()); // an outage: nothing answers
  start();
  const std::string backoff = jsonFile("backoff.json");
  const std::string quiet = jsonFile("quiet.json");
  WriteFile(backoff, incident("in backoff"));
  // The failed first attempt has to be on record before the stop, or the file might not have
  // reached its backoff yet.
  ASSERT_TRUE(waitForRecord({"msg=\"Upload attempt failed\"", "file=" + backoff + " attempt=1"}))
      << daemon->stdoutText();
  WriteFile(quiet, incident("in quiet period")); // its 2 s of quiet have not passed yet
  const RunResult stopped = terminate();
  EXPECT_EQ(stopped.exitCode, 0) << stopped.describe();
  EXPECT_NE(stopped.out.find("msg=\"Upload cancelled during backoff\" file=" + backoff),
            std::string::npos)
      << stopped.out;
  // Guards the test itself: had the quiet period already ended, the second file would have been
  // stopped at another stage than the one meant here.
  EXPECT_EQ(stopped.out.find("Debouncer: File event triggered\" file=" + quiet), std::string::npos)
      << "the shutdown came too late to catch the quiet period\n"
      << stopped.out;
  EXPECT_TRUE(delivered().empty());

  // With no address of its own set, the next start goes back to the test server, which is where
  // the two documents are then expected.
  apiUrl.clear();
  start();
  ASSERT_TRUE(waitForRecord({scanned(2, 2)})) << daemon->stdoutText();
  ASSERT_TRUE(waitForFinished(2)) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(sortedDelivered(), (std::vector<std::string>{"in backoff", "in quiet period"}));
}

// The kill leaves some uploads recorded, some answered but unrecorded and some not begun. No file
// may be lost, and only the middle group may arrive twice.
TEST_F(Delivery, KillDuringABurstThenStartDeliversEverything) {
  constexpr int count = 600;
  jsonAnswerDelayMs = 10; // slow enough that the burst is still under way when it dies
  start();
  std::set<std::string> expected;
  for (int i = 0; i < count; ++i) {
    const std::string description = numbered("crash-", i);
    WriteFile(jsonFile(description + ".json"), incident(description));
    expected.insert(description);
  }
  // Killing at 100 of 600 leaves work on both sides: uploads that should not be repeated and about
  // 500 that the next start still has to find.
  ASSERT_TRUE(WaitFor([&] { return delivered().size() >= 100; }, 30s)) << daemon->stdoutText();
  kill();
  ASSERT_LT(delivered().size(), std::size_t{count}) << "the burst was over before the kill";

  jsonAnswerDelayMs = 0;
  start();
  // Compares sets instead of counting to 600, because a repeat could hide a gap: 599 different
  // documents and one duplicate also make 600.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> all = delivered();
        return std::set<std::string>(all.begin(), all.end()) == expected;
      },
      60s))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  // Only uploads whose answer had not been recorded when it died may go twice: at most the
  // requests in flight.
  EXPECT_LE(delivered().size(), std::size_t{count} + MaxActiveUploads);
}

TEST_F(Delivery, EventsLostToAQueueOverflowAreFoundByARescan) {
  // The limit is read from the running kernel, so that the loop below is sure to write more events
  // than the queue holds.
  const long queueLimit = std::stol(ReadFile("/proc/sys/fs/inotify/max_queued_events"));
  if (queueLimit > 1'000'000) {
    GTEST_SKIP() << "the inotify queue holds " << queueLimit << " events";
  }
  start();
  // A stopped process reads no events, so they pile up in the kernel's queue until it overflows.
  daemon->sendSignal(SIGSTOP);
  // Sending the signal does not wait for it to take effect. Writing before the state is 'T' would
  // let the daemon empty part of the queue.
  ASSERT_TRUE(WaitFor([&] { return StateOf(daemon->pid()) == 'T'; }));
  // Two files written in turn: the kernel merges only an event that repeats the last one, so
  // every write is queued, until the queue is full.
  {
    const int a = ::open((dirs / "json/noise-a.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int b = ::open((dirs / "json/noise-b.tmp").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Goes 1000 writes past the limit, switching file each time: with a limit of 16384 that is
    // 17384 writes, the even ones to a and the odd ones to b.
    for (long i = 0; i < queueLimit + 1000; ++i) {
      ASSERT_EQ(::write(i % 2 == 0 ? a : b, "x", 1), 1);
    }
    ::close(a);
    ::close(b);
  }
  // These files are written once the queue is full, so their own events are dropped and only a
  // look at the directory can find them.
  std::set<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string description = numbered("lost-", i);
    WriteFile(jsonFile(description + ".json"), incident(description));
    expected.insert(description);
  }
  daemon->sendSignal(SIGCONT);

  ASSERT_TRUE(waitForRecord(
      {"level=ERROR", "msg=\"Watcher error\"", "error=\"inotify event queue overflowed\""}))
      << daemon->stdoutText().substr(0, 20000);
  ASSERT_TRUE(waitForFinished(expected.size())) << daemon->stdoutText().substr(0, 20000);
  EXPECT_EQ(terminate().exitCode, 0);
  const std::vector<std::string> all = delivered();
  // The size shows that none was sent twice, the set that none is missing and that the noise files
  // were not sent.
  EXPECT_EQ(all.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), expected);
}

// Loses the directory in two ways. Deleting it ends the kernel's watch, while after a move the
// watch would go on following the moved directory under its new name.
TEST_F(Delivery, AWatchedDirectoryThatGoesAwayIsWatchedAgainWhenItReturns) {
  start();
  const std::string dir = dirs / "json";
  const std::string gone =
      "msg=\"Watched directory is gone, waiting for it to reappear\" dir=" + dir;
  const std::string again = "msg=\"Watching directory again\" dir=" + dir;

  // Deleted, then restored whole with a file in it.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(waitForRecord({"level=ERROR", gone})) << daemon->stdoutText();
  // The directory is filled under another name and then renamed into place, so restored.json is
  // already inside when it reappears. No event announces that file, so it has to be found by
  // looking.
  std::filesystem::create_directory(dirs / "restore");
  WriteFile(dirs / "restore/restored.json", incident("restored"));
  std::filesystem::rename(dirs / "restore", dir);
  ASSERT_TRUE(waitForRecord({"level=INFO", again})) << daemon->stdoutText();
  WriteFile(jsonFile("later.json"), incident("later"));
  // Two documents: restored.json, which came with the directory, and later.json, which was written
  // under the new watch.
  ASSERT_TRUE(WaitFor([&] { return delivered().size() == 2; })) << daemon->stdoutText();

  // Moved away, then made anew.
  std::filesystem::rename(dir, dirs / "moved-away");
  // Records from the first loss are still in the output, so the second loss is known by a count of
  // 2, and the same goes for the return below.
  ASSERT_TRUE(WaitFor([&] { return records({"level=ERROR", gone}) == 2; })) << daemon->stdoutText();
  std::filesystem::create_directory(dir);
  ASSERT_TRUE(WaitFor([&] { return records({"level=INFO", again}) == 2; })) << daemon->stdoutText();
  WriteFile(jsonFile("after-move.json"), incident("after move"));
  ASSERT_TRUE(waitForFinished(3)) << daemon->stdoutText();

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(sortedDelivered(), (std::vector<std::string>{"after move", "later", "restored"}));
}

TEST_F(Delivery, ARewriteDuringASlowUploadIsSentAfterIt) {
  start();
  const std::string path = jsonFile("report.json");
  WriteFile(path, incident("SLOW first version"));
  // The first upload has to be held at the server before its file is replaced, otherwise the two
  // versions could merge into one upload.
  ASSERT_TRUE(WaitFor([&] { return jsonRequests() == 1; })) << daemon->stdoutText();
  // Written outside the watched directory and renamed over the old file, so the new version
  // appears in one step and is not seen half written.
  WriteFile(dirs / "report.part", incident("second version"));
  std::filesystem::rename(dirs / "report.part", path);
  // The second trigger shows that the rewrite has passed its quiet period, so from here only the
  // held upload keeps it back.
  ASSERT_TRUE(WaitFor([&] {
    return records({"msg=\"Debouncer: File event triggered\"", "file=" + path}) == 2;
  })) << daemon->stdoutText();
  // A second upload beside the held one would start within moments: give it the chance.
  EXPECT_FALSE(WaitFor([&] { return jsonRequests() > 1; }, 500ms));
  server.Release();

  ASSERT_TRUE(waitForFinished(2)) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  // Compared unsorted on purpose: the older version must arrive first, or the server would be left
  // with outdated content.
  EXPECT_EQ(delivered(), (std::vector<std::string>{"SLOW first version", "second version"}));
  EXPECT_EQ(mostJsonAtOnce(), 1);
}

TEST_F(Delivery, ASlowWritersFileIsSentOnceWhole) {
  start();
  const std::string path = pdfFile("SLOW-1_writer.pdf");
  const std::string first = "%PDF-1.4 first part\n";
  const std::string second = "second part\n%%EOF\n";
  // A plain descriptor keeps the file open across the pause. A helper that closed the file after
  // each write would make it look finished too early.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(3s); // the writer pauses longer than the quiet period
  ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ASSERT_EQ(::close(fd), 0);

  ASSERT_TRUE(WaitFor([&] { return !pdfs().empty(); })) << daemon->stdoutText();
  ASSERT_TRUE(waitForFinished(1)) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  const std::vector<ArrivedPdf> arrived = pdfs();
  ASSERT_EQ(arrived.size(), 1u);
  // The whole file is only 38 bytes, so the recorded head covers all of it and shows both parts in
  // order.
  EXPECT_EQ(arrived[0].head, first + second);
}

TEST_F(Delivery, ADamagedLedgerIsMovedAsideAndTheDaemonRuns) {
  const std::filesystem::path ledger = sandbox.stateFile("state.db");
  std::filesystem::create_directories(ledger.parent_path());
  std::string garbage;
  // Whole lines of 21 bytes are added until 8192 is reached: 391 lines, 8211 bytes.
  while (garbage.size() < 8192) {
    garbage += "this is not a ledger\n";
  }
  WriteFile(ledger, garbage, 0600);
  start();
  // The daemon logs the path as it sees it inside the sandbox, and the text stops at the hyphen
  // because the rest of the name is not fixed.
  ASSERT_TRUE(waitForRecord(
      {"level=ERROR", "msg=\"Delivery ledger was damaged, moved it aside and started a new one\" "
                      "moved_to=/var/lib/orvex-connect/state.db.damaged-"}))
      << daemon->stdoutText();
  WriteFile(jsonFile("after.json"), incident("after the damage"));
  ASSERT_TRUE(waitForFinished(1)) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(delivered(), std::vector<std::string>{"after the damage"});

  std::vector<std::string> aside;
  for (const auto &entry : std::filesystem::directory_iterator(ledger.parent_path())) {
    if (entry.path().filename().string().starts_with("state.db.damaged-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  // Moving aside must keep the damaged file byte for byte, so that it can still be examined.
  EXPECT_EQ(ReadFile(aside[0]), garbage);
  // The length is given because the 16-byte SQLite header ends in a zero byte; built from the
  // literal alone, the string would stop after 15.
  EXPECT_TRUE(ReadFile(ledger).starts_with(std::string("SQLite format 3\0", 16)));
}

} // namespace
} // namespace orvex::testing
