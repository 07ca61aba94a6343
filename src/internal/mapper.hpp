// Translation of an incident document into the API's incident record.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/json.hpp"

namespace orvex {

// A lookup result: `found` false means absent; a found value may be null.
struct Lookup {
  const json::Value *value = nullptr;
  bool found = false;
};

// Removes "_" and "-", then lower-cases with the Unicode simple mapping.
std::string normalizeKeyName(std::string_view key);
Lookup findKeyCaseInsensitive(const json::Object &data, std::initializer_list<std::string_view> candidates);
Lookup resolvePath(const json::Object &data, std::string_view path);

std::string extractNormalizedKeywords(std::string_view text);
std::string extractShortId(std::string_view id);
// `incidentStart` is nullptr when the record has no start.
std::string buildIncidentId(std::string_view id, const json::Value *incidentStart);
std::string extractDate(const json::Value *value);

json::Array buildInformed(const json::Object &document);

// Target member of the record -> source path in the document, in table order.
extern const std::vector<std::pair<std::string, std::string>> defaultFieldMapping;

// Never fails; does not change the document.
json::Object applyMapping(const json::Object &document);

// Compiles the two keyword expressions; called once at process start (idempotent).
void InitMapper();

} // namespace orvex
