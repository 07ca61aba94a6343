// The README's Ansible play, taken from the README itself and run by Debian's ansible-playbook
// over a local connection, against the real executable in a private mount namespace with a
// stand-in systemctl that keeps the service's state.
#include "platform/json.hpp"
#include "support/executable.hpp"
#include "support/fake_programs.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace orvex::testing {
namespace {

// The test takes the play out of the README, writes it with an inventory into a temporary
// directory and runs it four times against one sandbox, so each run starts from the state the run
// before it left. play() hands over the key, the URL and the directories as extra variables,
// recapOf() reads the counts from the output, and restarts() counts the recorded systemctl calls
// since the fixture was built. The order of the runs therefore matters: install, unchanged repeat,
// new key, refused URL.
constexpr std::string_view kConfigName = "dunmark-orvex-connect.json";

// The YAML block that follows the README's marker for this test.
std::string readmePlay() {
  const std::string readme = ReadFile(std::string(ORVEX_TEST_SUPPORT_DIR) + "/../../README.md");
  const std::size_t marker =
      readme.find("<!-- The play below is run by tests/e2e/ansible_test.cpp");
  if (marker == std::string::npos) {
    ADD_FAILURE() << "the README has no play marked for this test";
    return "";
  }
  const std::size_t start = readme.find("```yaml\n", marker);
  const std::size_t end = readme.find("\n```", start);
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no ```yaml block after the README's marker";
    return "";
  }
  // The opening fence with its newline is 8 characters long, so start + 8 is the first character
  // of the play. end points at the newline before the closing fence, and end + 1 keeps that
  // newline as the end of the play's last line.
  return readme.substr(start + 8, end + 1 - (start + 8));
}

// What the play's recap says of the one host.
struct Recap {
  // When no recap is found both counts stay at -1, which equals none of the expected counts, so a
  // play that died early cannot pass for one that changed nothing.
  int changed = -1;
  int failed = -1;
};

Recap recapOf(const std::string &out) {
  // A line such as "localhost : ok=9 changed=3 unreachable=0 failed=0" gives {3, 0}. The pattern
  // is static so that it is compiled once.
  static const std::regex line(
      R"(localhost\s+: ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+))");
  std::smatch match;
  if (!std::regex_search(out, match, line)) {
    return {};
  }
  return {std::stoi(match[1]), std::stoi(match[2])};
}

class AnsiblePlay : public ::testing::Test {
protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_NAMESPACES();
    if (!Exists("/usr/bin/ansible-playbook")) {
      GTEST_SKIP() << "needs Debian's ansible-core (scripts/install-deps)";
    }
    fakes.addSystemctl();
    WriteFile(work / "play.yml", readmePlay());
    // The host has to be called localhost here, because recapOf() looks for that name.
    WriteFile(work / "inventory", "[orvex_stations]\nlocalhost ansible_connection=local "
                                  "ansible_python_interpreter=/usr/bin/python3\n");
  }

  // Runs the play at the highest verbosity with this key and URL.
  RunResult play(const std::string &key, const std::string &url) const {
    json::Object vars;
    vars.emplace("orvex_executable", json::Value(std::string(ExecutablePath)));
    vars.emplace("orvex_api_url", json::Value(url));
    vars.emplace("orvex_api_key", json::Value(key));
    vars.emplace("orvex_json_dir", json::Value(dirs / "json"));
    vars.emplace("orvex_pdf_dir", json::Value(dirs / "pdf"));
    vars.emplace("orvex_quarantine_dir", json::Value(dirs / "quarantine"));
    // Root already: there is no sudo to become root with.
    vars.emplace("ansible_become", json::Value(false));
    // The file holds the API key, hence the mode. Each run overwrites it with its own key and URL.
    WriteFile(work / "vars.json", json::WriteCompact(json::Value(std::move(vars))), 0600);

    RunOptions options;
    options.isolated = &sandbox;
    options.timeout = std::chrono::seconds(120);
    options.env["PATH"] = fakes.dir() + ":/usr/local/bin:/usr/bin:/bin";
    options.env["HOME"] = work / "home";
    options.env["ANSIBLE_LOCAL_TEMP"] = work / "local-tmp";
    options.env["ANSIBLE_REMOTE_TEMP"] = work / "remote-tmp";
    // Colour codes within the recap line would keep recapOf() from matching it.
    options.env["ANSIBLE_NOCOLOR"] = "1";
    options.env["ANSIBLE_CONFIG"] = work / "ansible.cfg"; // none: the defaults
    auto process = StartProcess({"/usr/bin/ansible-playbook", "-vvv", "-i", work / "inventory",
                                 "-e", "@" + work / "vars.json", work / "play.yml"},
                                options);
    return process->waitExit(options.timeout).value_or(RunResult{});
  }

  std::size_t restarts() const {
    std::size_t count = 0;
    for (const auto &call : fakes.calls("systemctl")) {
      // The comparison adds 0 or 1. call[0] is the first argument, not the program's name, and the
      // check for an empty call has to come before it is read.
      count += !call.empty() && call[0] == "restart";
    }
    return count;
  }

  Sandbox sandbox;
  FakePrograms fakes;
  TempDir work;
  TempDir dirs;
};

TEST_F(AnsiblePlay, ChangesOnlyWhatChangedRestartsOnANewKeyAndStopsWithConfigsMessage) {
  const std::string firstKey = "first-key-4f1c9a";
  const std::string newKey = "rotated-key-8d2e7b";
  const std::string config = sandbox.etcFile(kConfigName);

  const RunResult first = play(firstKey, "https://server:8443");
  ASSERT_EQ(first.exitCode, 0) << first.describe();
  // The executable, the configuration and the service.
  EXPECT_EQ(recapOf(first.out).changed, 3) << first.out;
  EXPECT_NE(ReadFile(config).find("\"api_key\": \"" + firstKey + "\""), std::string::npos);
  EXPECT_EQ(ReadFile(sandbox.binFile("orvex-connect")), ReadFile(std::string(ExecutablePath)));
  EXPECT_EQ(ReadFile(sandbox.etcFile("systemd/system/orvex-connect.service")).substr(0, 7),
            "[Unit]\n");
  // A first install reports three changes but no restart, so the handling of a new key below can
  // be told apart from it.
  EXPECT_EQ(restarts(), 0u);

  const RunResult second = play(firstKey, "https://server:8443");
  ASSERT_EQ(second.exitCode, 0) << second.describe();
  EXPECT_EQ(recapOf(second.out).changed, 0) << second.out;
  EXPECT_EQ(restarts(), 0u);

  const RunResult rotated = play(newKey, "https://server:8443");
  ASSERT_EQ(rotated.exitCode, 0) << rotated.describe();
  EXPECT_EQ(recapOf(rotated.out).changed, 2) << rotated.out; // the configuration and the service
  EXPECT_NE(ReadFile(config).find("\"api_key\": \"" + newKey + "\""), std::string::npos);
  // The count runs over all the plays so far. It was 0 after the second run, so 1 means that this
  // run restarted the service exactly once.
  EXPECT_EQ(restarts(), 1u);

  // Taken before the refused run, so that the comparison after it shows the stored file was left
  // byte for byte as it was.
  const std::string before = ReadFile(config);
  const RunResult refused = play(newKey, "ftp://server");
  EXPECT_NE(refused.exitCode, 0) << refused.describe();
  EXPECT_EQ(recapOf(refused.out).failed, 1) << refused.out;
  EXPECT_NE(refused.out.find("Configuration is invalid: api_url is invalid: scheme must be http or "
                             "https"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(ReadFile(config), before);
  EXPECT_EQ(restarts(), 1u);

  // Both keys are looked for in all four runs, on both streams. At -vvv Ansible prints task
  // arguments and results, so a task that does not hide the key would show up here.
  for (const RunResult *run : {&first, &second, &rotated, &refused}) {
    for (const std::string &key : {firstKey, newKey}) {
      EXPECT_EQ(run->out.find(key), std::string::npos) << run->out;
      EXPECT_EQ(run->err.find(key), std::string::npos) << run->err;
    }
  }
}

} // namespace
} // namespace orvex::testing
