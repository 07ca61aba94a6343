// Translation of an incident document into the API's incident record.
#pragma once

#include "platform/json.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

// A lookup result: `found` false means absent; a found value may be null. `value` points into
// the object that was searched and lives as long as it does.
struct Lookup {
  const json::Value *value = nullptr;
  bool found = false;
};

// Removes "_" and "-", then lower-cases with the Unicode simple mapping.
std::string normalizeKeyName(std::string_view key);
// The first member (in the object's order) whose normalised name equals a normalised candidate.
Lookup findKeyCaseInsensitive(const json::Object &data,
                              std::initializer_list<std::string_view> candidates);
// Follows "."-separated segments through nested objects, each matched like a single name.
Lookup resolvePath(const json::Object &data, std::string_view path);

// The alarm keywords of `text` in canonical form, without repeats, joined by " / "; empty when
// there are none.
std::string extractNormalizedKeywords(std::string_view text);
// "B 1.1 240315 17" gives "B17"; anything that is not a whole case number comes back unchanged.
std::string extractShortId(std::string_view id);
// `incidentStart` is nullptr when the record has no start.
std::string buildIncidentId(std::string_view id, const json::Value *incidentStart);
// YYYY-MM-DD as written in a date or RFC 3339-like date-time string; empty for anything else.
std::string extractDate(const json::Value *value);

// The named departments with their alarm time and vehicle texts, in input order.
json::Array buildInformed(const json::Object &document);

// Target member of the record -> source path in the document, in table order.
extern const std::vector<std::pair<std::string, std::string>> defaultFieldMapping;

// The incident record for one document. Never fails; does not change the document. Safe to call
// from several threads at once.
json::Object applyMapping(const json::Object &document);

// Compiles the two keyword expressions; called once at process start (idempotent).
void InitMapper();

} // namespace orvex
