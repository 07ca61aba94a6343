// From an incident document to the bytes that go on the wire: read, map, write compactly.
#include "check.hpp"
#include "internal/mapper.hpp"
#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace orvex;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  InitMapper();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto document = json::Parse(text);
  if (!document || !document->isObject()) {
    return 0;
  }
  const json::Object record = applyMapping(document->asObject());
  const std::string wire = json::WriteCompact(json::Value(record));
  // The body is valid JSON in its own canonical form.
  const auto back = json::Parse(wire);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->isObject());
  FUZZ_CHECK(json::WriteCompact(*back) == wire);
  // Mapping depends on the document only.
  FUZZ_CHECK(json::Value(applyMapping(document->asObject())) == json::Value(record));
  return 0;
}
