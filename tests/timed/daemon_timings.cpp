// The tests' build of the program: the daemon's timings come from ORVEX_TEST_TIMINGS, a list of
// name=milliseconds pairs ("debounce=200,health=500"), so that an end-to-end test never waits
// out a shipped interval. Linked before the product library, in place of its defaults.
#include "internal/daemon.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvex {

DaemonSettings DaemonDefaults() {
  DaemonSettings settings;
  const char *text = std::getenv("ORVEX_TEST_TIMINGS");
  std::string_view rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view name = item.substr(0, equals);
    const std::chrono::milliseconds value{std::stol(std::string(item.substr(equals + 1)))};
    if (name == "debounce") {
      settings.debounce = value;
    } else if (name == "longest_open") {
      settings.longestOpen = value;
    } else if (name == "health") {
      settings.healthInterval = value;
    } else if (name == "upload_delay") {
      settings.upload.initialDelay = value;
    } else if (name == "redelivery") {
      settings.redelivery.firstWait = value;
    } else if (name == "ledger_retry") {
      settings.ledger.writeRetry = value;
    } else if (name == "ledger_reopen") {
      settings.ledger.reopenWait = value;
    } else if (name == "ledger_lock") {
      settings.ledgerLockWait = value;
    }
  }
  return settings;
}

} // namespace orvex
