/*
 * Starts the exporter as a child on a free loopback port and polls its metrics page until a scrape
 * brings back a body. Sample then picks single values out of such a scrape.
 */
#include "support/node_exporter.hpp"

#include "support/http_server.hpp"

#include <cstdlib>

namespace orvex::testing {

using namespace std::chrono_literals;

NodeExporter::NodeExporter(const std::string &textfileDir) {
  // Without the program process_ stays null and running() false, which describe() turns into an
  // install hint.
  if (!Exists(NodeExporterPath)) {
    return;
  }
  port_ = UnusedPort();
  RunOptions options;
  options.timeout = 300s;
  process_ =
      StartProcess({NodeExporterPath, "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + textfileDir},
                   options);
  running_ = WaitFor([this] { return !scrape().empty(); }, 15s);
}

std::string NodeExporter::describe() const {
  if (!process_) {
    return std::string(NodeExporterPath) + " is missing: run scripts/install-deps";
  }
  return process_->stdoutText() + process_->stderrText();
}

std::string NodeExporter::scrape() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2s);
  const auto answer = client.Get("/metrics");
  return answer && answer->status == 200 ? answer->body : std::string();
}

std::optional<double> Sample(const std::string &scrape, std::string_view series) {
  // The newline and the space pin the whole series name: up matches neither node_up 1 nor up_total
  // 1.
  const std::string start = "\n" + std::string(series) + " ";
  const std::size_t at = scrape.find(start);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // strtod stops at the line end and also reads +Inf and NaN.
  return std::strtod(scrape.c_str() + at + start.size(), nullptr);
}

} // namespace orvex::testing
