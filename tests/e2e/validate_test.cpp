// `validate` through the real executable, on directories the operator may have linked.
#include "support/executable.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace orvex::testing {
namespace {

TEST(ValidateCommand, RefusesALinkedQuarantineDirectoryThatItsTargetWouldPass) {
  ORVEX_SKIP_WITHOUT_NAMESPACES();
  TempDir dirs;
  std::filesystem::create_directory(dirs / "quarantine");
  std::filesystem::create_directory_symlink(dirs / "quarantine", dirs / "linked");
  const struct {
    const char *quarantine;
    std::string output;
    int status;
  } cases[] = {
      {"quarantine", "Configuration is valid.\n", 0},
      {"linked",
       "Configuration is invalid: invalid configuration: quarantine_dir must not be a symbolic "
       "link\n",
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quarantine);
    Sandbox sandbox;
    sandbox.seedEtc("dunmark-orvex-connect.json",
                    R"({"api_key": "k", "api_url": "http://server", "json_dir": ")" +
                        dirs / "json" + R"(", "quarantine_dir": ")" + dirs / c.quarantine + R"("})",
                    0600);
    RunOptions options;
    options.isolated = &sandbox;

    const RunResult result = testing::Run({"validate"}, options);

    EXPECT_EQ(result.exitCode, c.status) << result.describe();
    EXPECT_EQ(result.out, c.output);
  }
}

} // namespace
} // namespace orvex::testing
