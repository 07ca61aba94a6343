// resend end to end: the real executable in a private mount namespace, a real local server.
#include "support/executable.hpp"
#include "support/http_server.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace orvex::testing {
namespace {

// Runs `resend` on files in temporary directories and checks its exit code, its messages and how
// many requests reached the server. SetUp makes the server answer by what the request body
// contains, so a test picks the outcome through the file it writes. The configuration is seeded
// once the server runs, and resend() then starts the program in that same sandbox for every call
// of a test. The server's count runs on across those calls, which is how a refused file is shown
// to have sent nothing.
class ResendCommand : public ::testing::Test {
protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_NAMESPACES();
    // All but "elsewhere" are named in the configuration below, so a file there lies outside both
    // upload directories.
    for (const char *name : {"json", "pdf", "quarantine", "elsewhere"}) {
      std::filesystem::create_directory(dirs / name);
    }
    server.Put("/api/incident/generic",
               [](const httplib::Request &request, httplib::Response &response) {
                 // The whole body is searched, so {"caseNumber":"REJECT"} gets 422 and
                 // {"caseNumber":"A"} gets 200.
                 response.status = request.body.find("REJECT") != std::string::npos ? 422 : 200;
               });
    server.Start();
    sandbox.seedEtc("dunmark-orvex-connect.json",
                    R"({"api_key": "k", "api_url": ")" + server.url() + R"(", "json_dir": ")" +
                        dirs / "json" + R"(", "pdf_dir": ")" + dirs / "pdf" +
                        R"(", "quarantine_dir": ")" + dirs / "quarantine" + R"("})",
                    0600);
  }

  // Paths are passed on unchanged and in order, repeats included, so dropping a duplicate is left
  // to the program.
  RunResult resend(const std::vector<std::string> &files) {
    std::vector<std::string> args = {"resend"};
    args.insert(args.end(), files.begin(), files.end());
    RunOptions options;
    options.isolated = &sandbox;
    options.timeout = std::chrono::seconds(60);
    return orvex::testing::Run(args, options);
  }

  // GoogleTest builds a new fixture for each test, so no files, sandbox state or request counts
  // carry over.
  TempDir dirs;
  Sandbox sandbox;
  HttpServer server;
};

TEST_F(ResendCommand, DeliversRejectsAndRefuses) {
  WriteFile(dirs / "json/a.json", R"({"caseNumber":"A"})");
  WriteFile(dirs / "json/bad.json", R"({"caseNumber":"REJECT"})");
  WriteFile(dirs / "elsewhere/x.json", "{}");
  // The link has a .json name and sits in json_dir, so being a link is the only ground left for
  // refusing it.
  std::filesystem::create_symlink(dirs / "elsewhere/x.json", dirs / "json/link.json");

  const RunResult delivered = resend({dirs / "json/a.json"});
  EXPECT_EQ(delivered.exitCode, 0) << delivered.describe();
  EXPECT_NE(delivered.out.find("msg=\"Upload finished\" file=" + dirs / "json/a.json"),
            std::string::npos)
      << delivered.out;
  // The ledger is the daemon's to make: before its first start there is none.
  EXPECT_FALSE(Exists(sandbox.stateFile("state.db")));

  const RunResult rejected = resend({dirs / "json/bad.json"});
  EXPECT_EQ(rejected.exitCode, 1) << rejected.describe();
  EXPECT_NE(rejected.out.find("msg=\"Server rejected upload, no retry\""), std::string::npos);
  EXPECT_NE(rejected.out.find("msg=\"Copied failed file to quarantine\""), std::string::npos);

  const RunResult outside = resend({dirs / "elsewhere/x.json"});
  EXPECT_EQ(outside.exitCode, 1);
  EXPECT_EQ(outside.err, "Refusing " + dirs / "elsewhere/x.json" + ": it is not in json_dir (" +
                             dirs / "json" + ") or pdf_dir (" + dirs / "pdf" + ")\n");
  const RunResult link = resend({dirs / "json/link.json"});
  EXPECT_EQ(link.exitCode, 1);
  EXPECT_EQ(link.err, "Refusing " + dirs / "json/link.json" +
                          ": it is a symbolic link, and links are never followed\n");
  // One request each for a.json and bad.json, none for the two refusals: a retry after the 422
  // would make it 3.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(ResendCommand, APathNamedTwiceGoesOnceAndAFileOfAnotherKindIsRefused) {
  WriteFile(dirs / "json/a.json", R"({"caseNumber":"A"})");
  WriteFile(dirs / "json/notes.txt", "not an incident");
  WriteFile(dirs / "pdf/b.json", R"({"caseNumber":"B"})");
  // The first case spells one file in two ways, so comparing the strings would not find the
  // duplicate. In the second, a.json alone would be accepted, yet `sent` is 0: one refused file
  // holds back the whole call.
  const struct {
    const char *name;
    std::vector<std::string> files;
    int exitCode;
    std::string err;
    std::size_t sent;
  } cases[] = {
      {"named twice", {dirs / "json/a.json", dirs / "json/../json/a.json"}, 0, "", 1},
      {"a text file in json_dir",
       {dirs / "json/a.json", dirs / "json/notes.txt"},
       1,
       "Refusing " + dirs / "json/notes.txt" + ": only .json files are uploaded from " +
           dirs / "json" + "\n",
       0},
      {"a JSON file in pdf_dir",
       {dirs / "pdf/b.json"},
       1,
       "Refusing " + dirs / "pdf/b.json" + ": only .pdf files are uploaded from " + dirs / "pdf" +
           "\n",
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The count is cumulative: the first case leaves it at 1, so the second must end at 1 for a
    // difference of 0.
    const std::size_t before = server.requestCount();
    const RunResult result = resend(c.files);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(server.requestCount() - before, c.sent);
  }
}

} // namespace
} // namespace orvex::testing
