// The options of daemon_load: which mode, which program, which limits, which API.
#pragma once

#include "platform/error.hpp"

#include <cstdint>
#include <string>

namespace orvex::bench {

struct Options {
  std::string mode;
  bool node = false;
  bool https = false;
  bool http2 = false;   // the server offers HTTP/2 (implies https)
  int apiDelayMs = 0;   // the server answers each request this long after its body
  long goawayAfter = 0; // the first HTTP/2 connection sends GOAWAY after this many streams
  bool limits = true;
  long openFiles = 1024;
  long tasksMax = 1100;
  int files = 1000;
  int timeoutSeconds = 0; // 0: the mode's own
  int idleSeconds = 0;
  std::uint64_t size = 1ULL << 30;
  int count = 20;
  std::string executable = ORVEX_BENCH_EXECUTABLE;
  std::string nodeProgram = "node";
  std::string nodeScript = ORVEX_BENCH_NODE_SCRIPT;
  bool keep = false;
};

Result<Options> ParseOptions(int argc, char **argv);

} // namespace orvex::bench
