// The upload engine end to end: bursts in bounded threads, descriptors and connections, large
// files streamed, and files that must never be read, sent or written through.
#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "support/daemon_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

// Under AddressSanitizer the daemon's own bookkeeping costs memory a build never spends.
#if defined(__SANITIZE_ADDRESS__)
constexpr long peakMemoryKiB = 128 * 1024;
#else
// In KiB like the value it is compared with: 65536 is a quarter of the 256 MiB file, so a daemon
// that held the file whole could not stay under it.
constexpr long peakMemoryKiB = 64 * 1024;
#endif

// Pads to five digits: numbered("burst-", 42) gives "burst-00042". Longer numbers are kept whole,
// since the min stops the subtraction from wrapping.
std::string numbered(std::string_view prefix, int n) {
  std::string digits = std::to_string(n);
  return std::string(prefix) + std::string(5 - std::min<std::size_t>(digits.size(), 5), '0') +
         digits;
}

// A sparse file of `size` bytes with a few marks, so a lost or shifted piece shows in its digest.
void WriteSparse(const std::string &path, std::uint64_t size, std::string_view head) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The ASSERT macros need a function that returns void, and a failure leaves only this helper.
  // The calling test runs on with a failure recorded.
  ASSERT_GE(fd, 0) << path;
  // Setting the length first leaves a hole that reads as zeros and takes hardly any disk space.
  // The writes below stay inside it, so the size remains exact.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // For 16777217 bytes the marks go to 5592405, 8400953 and 16777210. Each holds its own offset,
  // so pieces that change places alter the digest. The size must be above 24690, or the middle
  // mark would not lie inside the file.
  for (const std::uint64_t at : {size / 3, size / 2 + 12345, size - 7}) {
    const std::string mark = "mark@" + std::to_string(at);
    // Cuts the last mark to the 7 bytes left, "mark@16" in that example, so that it does not
    // lengthen the file.
    const std::size_t length = std::min<std::uint64_t>(mark.size(), size - at);
    ASSERT_EQ(::pwrite(fd, mark.data(), length, static_cast<off_t>(at)),
              static_cast<ssize_t>(length));
  }
  ASSERT_EQ(::close(fd), 0);
}

// On failure it returns a message instead of a digest. That can equal no real digest, so the
// comparison fails and prints the reason.
std::string DigestOf(const std::string &path) {
  auto file = fs::Open(path, O_RDONLY);
  if (!file) {
    return "cannot open " + path;
  }
  return Sha256OfFile(file->get(), path).value_or("cannot read " + path);
}

// The value of `key=` in a record (unquoted values only).
std::string FieldOf(const std::string &record, std::string_view key) {
  // The leading space keeps a key from matching the end of a longer one. It also means that a key
  // at the very start of the record is not found.
  const std::string needle = " " + std::string(key) + "=";
  const std::size_t start = record.find(needle);
  if (start == std::string::npos) {
    return {};
  }
  const std::size_t begin = start + needle.size();
  // When the field is the last one, find returns npos and the difference is still far larger than
  // the rest, so substr takes everything to the end.
  return record.substr(begin, record.find(' ', begin) - begin);
}

// The quarantine name of `stem` + `extension` for a copy made at `time`.
std::string QuarantineName(std::string_view stem, std::string_view extension, std::time_t time) {
  // Uses local time because the daemon's names are expected to carry local time; with UTC the
  // names would differ wherever the zone has an offset.
  std::tm local{};
  ::localtime_r(&time, &local);
  // The stamp takes 15 characters, eight digits, a hyphen and six digits, so 32 leaves room for it
  // and the closing zero.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stem) + "_" + stamp + std::string(extension);
}

class Engine : public DaemonFixture {
protected:
  // The first record containing every needle.
  std::string record(std::initializer_list<std::string_view> needles) const {
    // Searches in output order and gives back an empty string when nothing matches, from which
    // FieldOf in turn gets an empty value.
    for (const std::string &line : daemon->stdoutLines()) {
      // A line counts only if it holds every needle, in whatever order they stand.
      if (std::all_of(needles.begin(), needles.end(),
                      [&line](std::string_view n) { return line.find(n) != line.npos; })) {
        return line;
      }
    }
    return {};
  }
};

// A limit of 64 open files forces the daemon to ration descriptors while 2100 files wait. The test
// then checks completeness, single delivery, reuse of connections and the number of threads.
TEST_F(Engine, BurstUnderASmallFileLimitArrivesOnceOverFewConnectionsInFewThreads) {
  constexpr int jsonCount = 2000;
  constexpr int pdfCount = 100;
  RunOptions options;
  options.maxOpenFiles = 64;
  start(options);
  // The pid is copied before the sampler starts, so that thread does not touch the daemon object
  // the test is using.
  const pid_t pid = daemon->pid();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> mostThreads{0};
  std::thread sampler([&] {
    while (sampling) {
      // Reading and then storing the maximum is enough here, because this thread is the only one
      // that writes it.
      mostThreads = std::max(mostThreads.load(), ThreadsOf(pid));
      std::this_thread::sleep_for(2ms);
    }
  });

  std::set<std::string> expected;
  for (int i = 0; i < jsonCount; ++i) {
    const std::string description = numbered("burst-", i);
    WriteFile(jsonFile(description + ".json"), incident(description));
    expected.insert(description);
  }
  for (int i = 0; i < pdfCount; ++i) {
    WriteFile(pdfFile(numbered("P-", i) + "_burst.pdf"), "%PDF-1.4 burst " + std::to_string(i));
  }
  // The result is kept and asserted only after the join. An ASSERT that returned while the thread
  // was still joinable would end the whole test program.
  const bool arrived =
      WaitFor([&] { return delivered().size() >= jsonCount && pdfs().size() >= pdfCount; }, 120s);
  // Has to come before the join, or the sampler would loop for ever.
  sampling = false;
  sampler.join();
  ASSERT_TRUE(arrived) << delivered().size() << " JSON and " << pdfs().size()
                       << " PDF files arrived\n"
                       << daemon->stdoutText().substr(0, 20000) << daemon->stderrText();

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe().substr(0, 20000);
  // Every file once: nothing sent twice, nothing failed, nothing left over at shutdown.
  const std::vector<std::string> descriptions = delivered();
  // The count catches a document sent twice; the set below catches one that is missing or changed.
  EXPECT_EQ(descriptions.size(), std::size_t{jsonCount});
  EXPECT_EQ(std::set<std::string>(descriptions.begin(), descriptions.end()), expected);
  std::set<std::string> pdfNames;
  for (const ArrivedPdf &pdf : pdfs()) {
    pdfNames.insert(pdf.filename);
  }
  EXPECT_EQ(pdfs().size(), std::size_t{pdfCount});
  EXPECT_EQ(pdfNames.size(), std::size_t{pdfCount});
  // Every request counts, 2000 + 100, so a retry would show even if its file had arrived only once
  // in the end.
  EXPECT_EQ(server.requestCount(), std::size_t{jsonCount + pdfCount});
  for (const std::string_view trouble :
       {"Upload attempt failed", "Upload cancelled", "Copied failed file", "level=ERROR"}) {
    const auto at = result.out.find(trouble);
    EXPECT_EQ(at, std::string::npos) << trouble << "\n"
                                     << (at == std::string::npos ? "" : result.out.substr(at, 400));
  }

  // Requests share the few kept-alive connections instead of one each: under 64 open files at
  // most 16 at a time, as many as fit beside a file each.
  std::set<int> connections;
  // Each open connection has its own client port, so the number of different ports stands for the
  // number of connections. The bound of 40 leaves some room for reconnecting.
  for (const RecordedRequest &request : server.requests()) {
    connections.insert(request.remotePort);
  }
  EXPECT_LE(connections.size(), std::size_t{40});
  EXPECT_LE(mostThreads.load(), std::size_t{8});
  // Guards the sampler: had it read nothing, the upper bound above would pass with a zero.
  EXPECT_GE(mostThreads.load(), std::size_t{1});
}

TEST_F(Engine, LargePdfIsStreamedIntactInLittleMemory) {
  start();
  const std::string path = pdfFile("BIG-1_large.pdf");
  constexpr std::uint64_t size = 256 * MiB;
  WriteSparse(path, size, "%PDF-1.7\n");
  // Taken from the file on disk, so it is independent of anything the daemon or the server
  // computes.
  const std::string digest = DigestOf(path);

  ASSERT_TRUE(WaitFor([&] { return !pdfs().empty(); }, 120s)) << daemon->stdoutText();
  // Must be read while the daemon still runs, as its /proc entry goes with it. The value is a
  // high-water mark, so reading it after the upload still shows the peak.
  const long peak = StatusKiB(daemon->pid(), "VmHWM:");
  const ArrivedPdf pdf = pdfs().front();
  EXPECT_EQ(pdf.filename, "BIG-1_large.pdf");
  // The identifier comes from the file name: the part before the underscore, with its hyphen
  // turned into a space.
  EXPECT_EQ(pdf.incidentId, "BIG 1");
  EXPECT_EQ(pdf.size, size);
  EXPECT_EQ(pdf.sha256, digest);
  EXPECT_TRUE(pdf.head.starts_with("%PDF-1.7\n"));
  // Held whole, the file alone would take 256 MiB.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, peakMemoryKiB) << "peak resident memory in KiB";
  EXPECT_TRUE(waitForRecord({"msg=\"Upload finished\"", "file=" + path}));
  EXPECT_EQ(terminate().exitCode, 0);
}

// Tests both sides of the limit: a document of exactly 16777216 bytes is sent, and one a single
// byte longer goes to quarantine without a request.
TEST_F(Engine, JsonOverTheSizeLimitIsQuarantinedUnsent) {
  start();
  const std::string atLimit = jsonFile("at-limit.json");
  const std::string overLimit = jsonFile("over-limit.json");
  std::string document = incident("sixteen MiB");
  // JSON allows white space after the document, so padding with spaces reaches the exact size and
  // leaves it valid.
  document.resize(16 * MiB, ' ');
  WriteFile(atLimit, document);
  // The content is not valid JSON, but the expected error speaks only of the size, since the file
  // is refused before it is read.
  WriteSparse(overLimit, 16 * MiB + 1, "{");

  ASSERT_TRUE(waitForRecord({"level=ERROR", "msg=\"Incident file too large, not uploaded\"",
                             "file=" + overLimit,
                             "error=\"the file has 16777217 bytes; incident documents over 16 "
                             "MiB are not read\"",
                             "status=failed"}))
      << daemon->stdoutText();
  ASSERT_TRUE(waitForRecord({"msg=\"Copied failed file to quarantine\"", "file=" + overLimit}))
      << daemon->stdoutText();
  ASSERT_TRUE(WaitFor([&] { return deliveredCount("sixteen MiB") == 1; }, 30s))
      << daemon->stdoutText();
  // The server has answered; stopping before the daemon has read the answer would abandon
  // the request.
  ASSERT_TRUE(waitForRecord({"msg=\"Upload finished\"", "file=" + atLimit}))
      << daemon->stdoutText();

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(jsonRequests(), 1u); // the document at the limit; the one over it never went
  EXPECT_EQ(records({"Upload attempt failed"}), 0u) << result.describe();
  const std::vector<std::string> copies = quarantined();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("over-limit_")) << copies[0];
  // The file is too large to upload but is still copied in full, down to the last byte.
  EXPECT_EQ(std::filesystem::file_size(quarantineDir() + "/" + copies[0]), 16 * MiB + 1);
}

TEST_F(Engine, ShutdownAbandonsAStreamedPdfUpload) {
  holdPdfs = true; // the server reads nothing, so the body stalls part way
  start();
  const std::string path = pdfFile("STREAM-1_cancel.pdf");
  // 64 MiB is far more than the socket buffers take in, so the daemon is still sending when it is
  // told to stop.
  WriteSparse(path, 64 * MiB, "%PDF-1.7\n");
  ASSERT_TRUE(WaitFor([&] { return server.requestCount() == 1; }, 15s)) << daemon->stdoutText();

  // The stop comes before the release. Released first, the server could take the rest of the body
  // and the upload might finish after all.
  const RunResult result = terminate();
  server.Release();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  const std::string &log = result.out;
  // Keeps the positions of the three records, which are compared below to check their order: the
  // attempt fails, then its retry is called off, then the daemon exits.
  const auto failed = log.find("msg=\"Upload attempt failed\" file=" + path + " attempt=1 error=");
  const auto cancelled = log.find("msg=\"Upload cancelled during backoff\" file=" + path);
  const auto finished = log.find("msg=\"All uploads finished. Exiting.\"");
  ASSERT_NE(failed, std::string::npos) << log;
  // The search starts at the failed attempt, so an earlier mention of the same words does not
  // count.
  EXPECT_NE(log.find("context canceled", failed), std::string::npos) << log;
  EXPECT_LT(failed, cancelled) << log;
  EXPECT_LT(cancelled, finished) << log;
  EXPECT_TRUE(pdfs().empty());
  // An upload cut off by shutdown is not a rejected file and must leave no copy in quarantine.
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(Engine, LinksFifosAndDirectoriesAreSkippedUnread) {
  // Lies outside the watched directories and holds a proper incident, so a daemon that followed
  // the link would deliver it and the test would notice.
  const std::string secret = dirs / "secret";
  WriteFile(secret, incident("root only"), 0600);
  start();
  struct Case {
    std::string path;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {jsonFile("leak.json"), "kind=\"symbolic link\""},
      {pdfFile("leak.pdf"), "kind=\"symbolic link\""},
      {jsonFile("pipe.json"), "kind=fifo"},
      {pdfFile("folder.pdf"), "kind=directory"},
  };
  ASSERT_EQ(::symlink(secret.c_str(), cases[0].path.c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), cases[1].path.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, and there is none here: a
  // daemon that simply opened it could hang.
  ASSERT_EQ(::mkfifo(cases[2].path.c_str(), 0600), 0);
  std::filesystem::create_directory(cases[3].path);
  for (const Case &c : cases) {
    // Path and kind form one needle, so both have to stand side by side in the same record.
    EXPECT_TRUE(waitForRecord({"level=WARN", "msg=\"Skipping file that is not a regular file\"",
                               "file=" + c.path + " " + c.kind}))
        << c.path << "\n"
        << daemon->stdoutText();
  }
  // A file after them still goes: the daemon read none of them and carries on.
  WriteFile(jsonFile("after.json"), incident("after"));
  ASSERT_TRUE(WaitFor([&] { return deliveredCount("after") == 1; })) << daemon->stdoutText();

  const RunResult result = terminate();
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  EXPECT_EQ(delivered(), std::vector<std::string>{"after"});
  EXPECT_TRUE(pdfs().empty());
  EXPECT_TRUE(quarantined().empty());
  // The text of the secret must not reach the log either, for instance inside an error that quotes
  // what was read.
  EXPECT_EQ(result.out.find("root only"), std::string::npos);
}

// Puts links to another file in the places where the copy would go. The copy has to take a free
// name, leaving the links and their target as they were.
TEST_F(Engine, QuarantineCopiesNeverWriteThroughAPlantedLink) {
  const std::string target = dirs / "target";
  WriteFile(target, "precious", 0644);
  start();
  // The copy's name carries the second it is made: a link waits under each name it may take.
  std::set<std::string> planted;
  const std::time_t now = std::time(nullptr);
  // Plants 61 names, from now to 60 seconds on, so the rejection has a minute to happen in.
  for (std::time_t at = now; at <= now + 60; ++at) {
    const std::string name = QuarantineName("planted", ".json", at);
    ASSERT_EQ(::symlink(target.c_str(), (quarantineDir() + "/" + name).c_str()), 0);
    planted.insert(name);
  }
  const std::string path = jsonFile("planted.json");
  // The server refuses documents marked REJECT, which sends this one to quarantine.
  WriteFile(path, incident("REJECT planted"));
  ASSERT_TRUE(waitForRecord({"msg=\"Copied failed file to quarantine\"", "file=" + path}))
      << daemon->stdoutText();
  const std::string dest =
      FieldOf(record({"msg=\"Copied failed file to quarantine\"", "file=" + path}), "dest");

  EXPECT_EQ(terminate().exitCode, 0);
  // The plain name is taken by a link, so the copy has to carry the first numbered suffix.
  ASSERT_TRUE(dest.ends_with("-1.json")) << dest;
  const std::string taken = std::filesystem::path(dest).filename();
  // Takes off the 7 characters of "-1.json" and puts ".json" back. The result must be a planted
  // name, which shows that the copy really met a link.
  EXPECT_TRUE(planted.contains(taken.substr(0, taken.size() - 7) + ".json")) << taken;
  EXPECT_EQ(ReadFile(dest), incident("REJECT planted"));
  // symlink_status looks at the entry itself. The plain status would follow a link and report a
  // regular file for its target.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dest)));
  EXPECT_EQ(ReadFile(target), "precious");
  for (const std::string &name : planted) {
    const std::string link = quarantineDir() + "/" + name;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
  }
  // The 61 links and one copy make 62 entries.
  EXPECT_EQ(quarantined().size(), planted.size() + 1); // and no temporary file left behind
}

TEST_F(Engine, TwoRejectionsOfOneFileKeepTwoCopies) {
  start();
  const std::string path = jsonFile("twice.json");
  // The first version is held at the server while the second replaces it, so the two
  // rejections follow each other within moments.
  WriteFile(path, incident("REJECT SLOW first"));
  // The first version must be at the server before the rename, or only the second would be sent
  // and rejected.
  ASSERT_TRUE(WaitFor([&] { return jsonRequests() == 1; })) << daemon->stdoutText();
  WriteFile(dirs / "twice.part", incident("REJECT second"));
  std::filesystem::rename(dirs / "twice.part", path);
  ASSERT_TRUE(WaitFor([&] {
    return records({"msg=\"Debouncer: File event triggered\"", "file=" + path}) == 2;
  })) << daemon->stdoutText();
  // Released only once the second version has triggered, so it is already waiting when the first
  // is refused.
  server.Release();
  ASSERT_TRUE(WaitFor([&] {
    return records({"msg=\"Copied failed file to quarantine\"", "file=" + path}) == 2;
  })) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);

  const std::vector<std::string> copies = quarantined();
  ASSERT_EQ(copies.size(), 2u);
  std::set<std::string> contents;
  for (const std::string &name : copies) {
    contents.insert(ReadFile(quarantineDir() + "/" + name));
  }
  EXPECT_EQ(contents,
            (std::set<std::string>{incident("REJECT SLOW first"), incident("REJECT second")}));
  // Made in the same second, the second copy takes the next free name.
  const std::string first = copies[0].substr(0, copies[0].size() - 5); // without ".json"
  // A copy from the same second is two characters longer, for the "-1". If the clock moved on
  // between the two, both names have the same length and there is no suffix to check.
  if (copies[1].size() == copies[0].size() + 2) {
    EXPECT_EQ(copies[1], first + "-1.json");
  }
}

// A small copy goes in first, which shows that the quarantine works. The large one then runs out
// of space and must leave nothing behind.
TEST_F(Engine, AFullQuarantineFileSystemKeepsNoPartialCopy) {
  RunOptions options;
  options.tmpfs.push_back({quarantineDir(), 64 * 1024});
  start(options);
  const std::string small = jsonFile("small.json");
  const std::string large = jsonFile("large.json");
  WriteFile(small, incident("REJECT small"));
  ASSERT_TRUE(waitForRecord({"msg=\"Copied failed file to quarantine\"", "file=" + small}))
      << daemon->stdoutText();
  // 256 KiB of text cannot fit in the 64 KiB file system, whatever the small copy has used.
  WriteFile(large, incident("REJECT " + std::string(256 * 1024, 'x')));
  ASSERT_TRUE(waitForRecord({"level=ERROR", "msg=\"Failed to copy file to quarantine\"",
                             "file=" + large, "no space left on device"}))
      << daemon->stdoutText();

  // Read before the daemon stops, because the small file system is mounted for the daemon alone
  // and goes away with it.
  const std::vector<std::string> copies = quarantined(true);
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
  EXPECT_TRUE(copies[0].starts_with("small_")) << copies[0];
  EXPECT_TRUE(quarantined().empty()); // the copies went to the small file system, not beneath it
  EXPECT_EQ(terminate().exitCode, 0);
}

} // namespace
} // namespace orvex::testing
