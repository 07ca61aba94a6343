// Configuration decoding, normalisation and the value checks of validation (the directory
// probes touch the file system and are left out).
#include "internal/config.hpp"

#include "check.hpp"
#include "internal/validate.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const LoadedConfig loaded = decodeConfig(text);
  const Config &config = loaded.config;

  // Whatever was decoded is written so that it reads back unchanged.
  const LoadedConfig reread = decodeConfig(encodeConfig(config));
  FUZZ_CHECK(!reread.error);
  FUZZ_CHECK(reread.config == config);

  Config normalised = config;
  if (NormalizeConfig(normalised)) {
    FUZZ_CHECK(normalised.ApiUrl.starts_with("http://") ||
               normalised.ApiUrl.starts_with("https://"));
    FUZZ_CHECK(normalised.ApiUrl.find('@') == std::string::npos);
    FUZZ_CHECK(!normalised.ApiUrl.ends_with('/'));
    Config twice = normalised;
    FUZZ_CHECK(NormalizeConfig(twice));
    FUZZ_CHECK(twice == normalised);
  } else {
    FUZZ_CHECK(normalised == config); // a failure leaves the record as it was
  }

  for (const Config *record : {&config, &std::as_const(normalised)}) {
    const std::vector<std::string> problems = valueProblems(*record);
    for (const std::string &problem : problems) {
      FUZZ_CHECK(!problem.empty());
    }
    if (problems.empty()) {
      // Nothing that the daemon cannot use passes.
      FUZZ_CHECK(record->JsonDir.starts_with('/'));
      FUZZ_CHECK(record->PdfDir.empty() || record->PdfDir.starts_with('/'));
      FUZZ_CHECK(record->QuarantineDir.empty() || record->QuarantineDir.starts_with('/'));
      for (const char c : record->ApiKey) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
      }
      FUZZ_CHECK(!record->ApiKey.empty() && record->ApiKey.front() != ' ' &&
                 record->ApiKey.back() != ' ');
    }
  }
  return 0;
}
