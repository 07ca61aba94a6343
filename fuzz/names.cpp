// File names that the upload turns into other names: the quarantine copy's name and the
// multipart form's filename and incidentId.
#include "check.hpp"
#include "internal/quarantine.hpp"
#include "internal/uploader.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char *>(data), size);
  const std::string_view base = paths::BaseName(path);

  // Any moment between 1970 and 2100, chosen by the input.
  const std::time_t when =
      static_cast<std::time_t>(std::hash<std::string_view>{}(path) % std::size_t{4102444800});
  std::tm local{};
  FUZZ_CHECK(gmtime_r(&when, &local) != nullptr);
  const std::string quarantined = quarantineFileName(base, local);
  const std::size_t dot = base.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  FUZZ_CHECK(quarantined.size() <= 255); // the usual limit of a file name
  FUZZ_CHECK(quarantined.find('/') == std::string::npos);
  if (base.size() + 16 <= 255) {
    FUZZ_CHECK(quarantined.size() == base.size() + 16); // "_YYYYMMDD-HHMMSS"
    FUZZ_CHECK(quarantined.starts_with(stem));
    FUZZ_CHECK(quarantined.ends_with(extension));
    FUZZ_CHECK(quarantined[stem.size()] == '_');
  } else {
    // Too long: the stem gives way from its end (the extension only when it alone is too
    // long); the stamp stays whole.
    char text[32];
    std::strftime(text, sizeof text, "_%Y%m%d-%H%M%S", &local);
    const std::size_t stamp = quarantined.rfind(text);
    FUZZ_CHECK(stamp != std::string::npos);
    FUZZ_CHECK(stem.starts_with(std::string_view(quarantined).substr(0, stamp)));
    FUZZ_CHECK(extension.starts_with(std::string_view(quarantined).substr(stamp + 16)));
  }

  // The filename parameter can neither end its quotes nor break the header line.
  const std::string escaped = escapeFormFilename(base);
  FUZZ_CHECK(escaped.find('\r') == std::string::npos);
  FUZZ_CHECK(escaped.find('\n') == std::string::npos);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\') {
      FUZZ_CHECK(i + 1 < escaped.size() && (escaped[i + 1] == '\\' || escaped[i + 1] == '"'));
      ++i;
    } else {
      FUZZ_CHECK(escaped[i] != '"');
    }
  }

  const std::string id = parsePdfFilename(path);
  FUZZ_CHECK(id.size() <= base.size());
  FUZZ_CHECK(id.find('-') == std::string::npos);
  FUZZ_CHECK(id.find('/') == std::string::npos);
  for (std::size_t i = 0; i < id.size(); ++i) { // a prefix of the base name, "-" as " "
    FUZZ_CHECK(id[i] == (base[i] == '-' ? ' ' : base[i]));
  }
  return 0;
}
