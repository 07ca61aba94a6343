// Debian's prometheus-node-exporter serving one textfile directory on a loopback port, as a
// station runs it, and scraped as Prometheus scrapes it.
#pragma once

#include "support/executable.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::testing {

inline constexpr const char *NodeExporterPath = "/usr/bin/prometheus-node-exporter";

class NodeExporter {
public:
  // Starts the exporter with only its textfile collector, reading `textfileDir`; returns once
  // it answers (check `running()`).
  explicit NodeExporter(const std::string &textfileDir);

  bool running() const { return running_; }
  // Why it is not running, for an assertion message.
  std::string describe() const;

  // GET /metrics: the body, or empty when the exporter did not answer 200.
  std::string scrape() const;

private:
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool running_ = false;
};

// The value of the sample `series` (name and labels as written) in a scrape.
std::optional<double> Sample(const std::string &scrape, std::string_view series);

} // namespace orvex::testing
