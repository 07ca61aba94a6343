/*
 * Turns the command line into an Options, or into a failure that carries the usage text. The first
 * argument picks the path: one with a slash is a program to run and starts a short positional
 * form, while a known mode name leads to a loop over flags. The first flag that fails ends the
 * parse, and whatever is not given keeps its default.
 */
#include "options.hpp"

#include <cstdlib>
#include <optional>

namespace orvex::bench {
namespace {

// The defaults quoted here are only text. Values such as the 1000 files and 10 idle seconds are
// set in Options and ParseOptions, so change both together.
constexpr const char *kUsage =
    R"(usage: daemon_load MODE [options]
modes:
  burst     --files N (1000) dropped at once; every one must arrive once and intact
  idle      a 1,000-file burst with memory before and after, then --idle S (10) seconds of idling
  large     one sparse PDF of --size BYTES (1G; K, M and G suffixes)
  latency   --count N (20) single 3 KB incidents, one after another
options:
  --node            run the Node.js script instead of the daemon
  --https           serve https with a test CA that only the program under test trusts
  --http2           offer HTTP/2 in the TLS handshake as well (implies --https)
  --api-delay MS    answer each request MS milliseconds after its whole body arrived, as an
                    API far away would (0)
  --goaway N        over HTTP/2, the first connection ends with a GOAWAY after its N-th stream
                    (as a server being reloaded does): the later streams go elsewhere
  --no-limits       no RLIMIT_NOFILE and no task limit (by default: --open-files 1024
                    --tasks-max 1100, like LimitNOFILE and TasksMax of a service on a Pi)
  --open-files N, --tasks-max N
  --timeout S       give up waiting for arrivals after S seconds (burst 120, large 300)
  --exe PATH        the orvex-connect executable (default: the one built beside this)
  --node-program PATH, --script PATH
  --keep            keep the work directory
)";

// Only the last character is tried as a suffix: "4K" gives 4 * 1024 = 4096, while "1KB" fails
// because the number ends at the K.
std::optional<std::uint64_t> parseSize(std::string text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
    case 'K':
    case 'k':
      unit = 1ULL << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ULL << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ULL << 30;
      break;
    default:
      break;
    }
    if (unit != 1) {
      text.pop_back();
    }
  }
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // An empty text, which a lone "K" also becomes, needs its own test: strtoull leaves end at the
  // terminator there, just as after a good number.
  if (text.empty() || *end != '\0') {
    return std::nullopt;
  }
  return value * unit;
}

} // namespace

Result<Options> ParseOptions(int argc, char **argv) {
  Options options;
  if (argc < 2) {
    return fail(kUsage);
  }
  options.mode = argv[1];
  if (options.mode.find('/') != std::string::npos) {
    // The older form "daemon_load PATH [FILES [IDLE-SECONDS]]", kept so it still works.
    options.mode = "burst";
    options.executable = argv[1];
    options.files = argc > 2 ? std::atoi(argv[2]) : 1000;
    options.idleSeconds = argc > 3 ? std::atoi(argv[3]) : 30;
    // Zero idle seconds are allowed in this form, unlike with --idle.
    if (options.files <= 0 || options.idleSeconds < 0 || argc > 4) {
      return fail(kUsage);
    }
    return options;
  }
  if (options.mode != "burst" && options.mode != "idle" && options.mode != "large" &&
      options.mode != "latency") {
    return fail(kUsage);
  }
  // Set before the flags are read, so that --idle can still replace it.
  if (options.mode == "idle") {
    options.idleSeconds = 10;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    // Moves i on to the argument it returns, so that the loop does not take it for a flag. Call it
    // once per flag.
    const auto value = [&]() -> std::optional<std::string> {
      return i + 1 < argc ? std::optional<std::string>(argv[++i]) : std::nullopt;
    };
    // Generic because some targets are int and others long. Zero is refused, which also catches
    // text that does not start with a number, as atoi returns 0 for it.
    const auto number = [&](auto &target) {
      const auto text = value();
      if (!text) {
        return false;
      }
      target = std::atoi(text->c_str());
      return target > 0;
    };
    bool ok = true;
    if (flag == "--node") {
      options.node = true;
    } else if (flag == "--https") {
      options.https = true;
    } else if (flag == "--http2") {
      options.http2 = options.https = true;
    } else if (flag == "--api-delay") {
      const auto text = value();
      char *end = nullptr;
      options.apiDelayMs = text ? static_cast<int>(std::strtol(text->c_str(), &end, 10)) : -1;
      // A delay of 0 is valid, so number() would not do. end is still null when the value is
      // missing, so text must be tested before *end is read.
      ok = text && !text->empty() && *end == '\0' && options.apiDelayMs >= 0;
    } else if (flag == "--goaway") {
      ok = number(options.goawayAfter);
    } else if (flag == "--no-limits") {
      options.limits = false;
    } else if (flag == "--keep") {
      options.keep = true;
    } else if (flag == "--open-files") {
      ok = number(options.openFiles);
    } else if (flag == "--tasks-max") {
      ok = number(options.tasksMax);
    } else if (flag == "--files") {
      ok = number(options.files);
    } else if (flag == "--timeout") {
      ok = number(options.timeoutSeconds);
    } else if (flag == "--idle") {
      ok = number(options.idleSeconds);
    } else if (flag == "--count") {
      ok = number(options.count);
    } else if (flag == "--size") {
      // A missing value becomes an empty text, which parseSize refuses.
      const auto size = parseSize(value().value_or(""));
      ok = size.has_value() && *size > 16;
      options.size = size.value_or(0);
    } else if (flag == "--exe" || flag == "--node-program" || flag == "--script") {
      const auto text = value();
      ok = text.has_value();
      (flag == "--exe"      ? options.executable
       : flag == "--script" ? options.nodeScript
                            : options.nodeProgram) = text.value_or("");
    } else {
      ok = false;
    }
    if (!ok) {
      return fail("bad option " + flag + "\n" + kUsage);
    }
  }
  return options;
}

} // namespace orvex::bench
