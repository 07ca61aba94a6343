// The JSON reader in both modes, and the wire writer on everything the reader accepts.
#include "check.hpp"
#include "platform/json.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto value = json::Parse(text);
  const auto ordered = json::ParseOrdered(text);
  // Both modes accept the same texts and read the same value.
  FUZZ_CHECK(value.has_value() == ordered.has_value());
  if (!value) {
    FUZZ_CHECK(!value.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(*value == ordered->value);
  if (value->isObject()) {
    // Source order with duplicates: every key is in the object, and the last one of each wins.
    std::set<std::string_view> keys;
    for (const auto &[key, member] : ordered->topLevelMembers) {
      keys.insert(key);
    }
    FUZZ_CHECK(keys.size() == value->asObject().size());
    for (auto it = ordered->topLevelMembers.rbegin(); it != ordered->topLevelMembers.rend(); ++it) {
      if (keys.erase(it->first) == 1) {
        FUZZ_CHECK(value->asObject().at(it->first) == it->second);
      }
    }
  } else {
    FUZZ_CHECK(ordered->topLevelMembers.empty());
  }
  // The wire form reads back as the same value, and is its own wire form.
  const std::string wire = json::WriteCompact(*value);
  const auto again = json::Parse(wire);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(json::WriteCompact(*again) == wire);
  return 0;
}
