// The API address: normalisation, and the masking of passwords in texts that show a URL.
#include "platform/url.hpp"

#include "check.hpp"
#include "internal/validate.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto url = normalizeBaseURL(text);
  if (url) {
    FUZZ_CHECK(url->starts_with("http://") || url->starts_with("https://"));
    FUZZ_CHECK(url->find('@') == std::string::npos); // user information never kept
    FUZZ_CHECK(!url->ends_with('/'));
    const auto again = normalizeBaseURL(*url);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *url);
  } else {
    FUZZ_CHECK(!url.error().message().empty());
  }

  const std::string redacted = url::Redacted(text);
  FUZZ_CHECK(url::Redacted(redacted) == redacted);
  if (redacted != text) {
    FUZZ_CHECK(redacted.find(":***@") != std::string::npos);
  }
  return 0;
}
