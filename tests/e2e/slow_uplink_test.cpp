// The daemon behind an uplink that carries 1 KiB/s toward the API (answers and acknowledgements
// at full speed), in a network namespace of the test's own: a PDF that takes many seconds on the
// link is streamed and delivered in its first attempt, over plain HTTP and over HTTP/2 with TLS.
#include "platform/sha256.hpp"
#include "support/daemon_fixture.hpp"
#include "support/h2_server.hpp"
#include "support/shaped_link.hpp"
#include "support/signing.hpp"
#include "support/test_pki.hpp"

#include <optional>
#include <string>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kBytesPerSecond = 1024;

std::string pdfBytes(std::size_t size) {
  std::string bytes = "%PDF-1.4\n";
  for (std::size_t i = bytes.size(); i < size; ++i) {
    bytes += static_cast<char>((i * 31 + i / 97) & 0xff);
  }
  return bytes;
}

class SlowUplink : public DaemonFixture {
protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (IsSkipped()) {
      return;
    }
    ORVEX_SKIP_WITHOUT_SHAPED_LINK();
    link.emplace();
  }

  // Writes the PDF, waits for its upload to end and checks that it took one attempt, well
  // beyond a second on the link.
  void deliverOnce(const std::string &pdf) {
    const auto written = std::chrono::steady_clock::now();
    WriteFile(pdfFile("SLOW-1_uplink.pdf"), pdf);
    ASSERT_TRUE(waitForRecord({"msg=\"Upload finished\""}, 60s)) << daemon->stdoutText();
    EXPECT_GT(std::chrono::steady_clock::now() - written, 5s);
    EXPECT_EQ(terminate().exitCode, 0);
    EXPECT_EQ(records({"msg=\"Upload attempt failed\""}), 0u) << daemon->stdoutText();
    EXPECT_EQ(records({"level=ERROR"}), 0u) << daemon->stdoutText();
    EXPECT_TRUE(quarantined().empty());
  }

  std::optional<ShapedLink> link;
};

TEST_F(SlowUplink, PdfIsDeliveredInItsFirstAttemptOverPlainHttp) {
  start();
  link->ShapeTowards(server.url(), kBytesPerSecond);
  const std::string pdf = pdfBytes(8 * 1024);

  deliverOnce(pdf);

  const auto arrived = pdfs();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].size, pdf.size());
  EXPECT_EQ(arrived[0].sha256, Sha256Hex(pdf));
}

TEST_F(SlowUplink, PdfIsDeliveredInItsFirstAttemptOverHttp2) {
  if (!HaveNode()) {
    GTEST_SKIP() << "needs node for the HTTP/2 server";
  }
  const TestPki pki = MakeTestPki();
  // The daemon trusts the system's bundle: in its view, the test's authority alone.
  sandbox.seedEtc("ssl/certs/ca-certificates.crt", pki.caPem);
  const H2Server api(pki, 0ms);
  apiUrl = api.url();
  link->ShapeTowards(api.url(), kBytesPerSecond);
  start();
  const std::string pdf = pdfBytes(8 * 1024);

  deliverOnce(pdf);

  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/incident/pdf");
}

} // namespace
} // namespace orvex::testing
