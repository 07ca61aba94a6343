/*
 * Turns a parsed incident document into a flat record by looking up members by loosely matched
 * names and rewriting some of the values. Control enters at applyMapping, which first copies the
 * table's source fields into the record and then refines category, id and informed departments, so
 * the later steps work on what the copy left there. Lookups hand back pointers into the document,
 * and text helpers hand back views, so the document must outlive them. The state shared between
 * calls is two compiled expressions and a constant table, none of which changes after its
 * initialisation.
 */
#include "internal/mapper.hpp"

#include "platform/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <re2/re2.h>

namespace orvex {

namespace {

// Decides which case mapping is enough: in UTF-8 a byte of 0x80 or above belongs to a character
// outside ASCII, which needs the Unicode mapping. Empty text counts as ASCII.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Works on byte ranges rather than std::tolower, so the process locale cannot change which names
// match.
char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares a member name with an already normalised name without building the normalised
// member name; documents are mostly ASCII and every lookup visits every member.
bool normalizesTo(std::string_view name, std::string_view normalized) {
  // A name outside ASCII takes the slow path, because lower-casing it byte by byte would not give
  // the form that normalizeKeyName produces.
  if (!isAscii(name)) {
    return normalizeKeyName(name) == normalized;
  }
  // `at` counts the characters of `normalized` matched so far. "Case_Number" against "casenumber"
  // skips the underscore and ends with `at` at 10, the full length.
  std::size_t at = 0;
  for (const char c : name) {
    if (c == '_' || c == '-') {
      continue;
    }
    if (at == normalized.size() || normalized[at] != asciiLower(c)) {
      return false;
    }
    ++at;
  }
  // Rejects a name that is merely a prefix: "case" stops at 4 while "casenumber" has 10
  // characters.
  return at == normalized.size();
}

const RE2 &casenumberRe() {
  // Anchored at both ends, so a case number inside longer text does not match. For "B 1.1 240315
  // 17" the groups are "B", "240315" and "17". The function-local static is initialised once, even
  // when several threads arrive together.
  static const RE2 re(R"(^(\w)\s+\d+\.\d+\s+(\d{6})\s+(\d+)$)");
  return re;
}

const RE2 &keywordRe() {
  // Group 1 is the keyword and group 2 the optional subtype. The word boundaries keep "Brand" from
  // counting as "B", and a subtype digit must end its word: "THL 12" yields plain "THL", since "1"
  // is followed by another digit.
  static const RE2 re(
      R"((?i)\b(B|THL|RD|SON(?:STIGES)?|INF)\s*([1-9]|BMA|WASSER(?:NOT)?(?:\s*[1-9])?|FIRST\s*RESPONDER|SICHERHEITSWACHE|HILFE|PSNV(?:\s*\([A-Z]\))?)?\b)");
  return re;
}

// Copies nothing: the view points into the text that was matched and is valid as long as that
// text.
std::string_view view(const re2::StringPiece &piece) {
  return {piece.data(), piece.size()};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` ASCII digits at `pos`; advances `pos` on success.
bool readDigits(std::string_view text, std::size_t &pos, std::size_t count, int &value) {
  // Needs `pos` to be at most the text's size, otherwise the unsigned subtraction would wrap
  // around. The readers here keep that by advancing no further than characters they have checked.
  if (text.size() - pos < count) {
    return false;
  }
  int result = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigit(text[pos + i])) {
      return false;
    }
    result = result * 10 + (text[pos + i] - '0');
  }
  pos += count;
  value = result;
  return true;
}

// Leaves `pos` alone on a mismatch, which lets readZone try "Z", "+" and "-" in turn at the same
// place.
bool readChar(std::string_view text, std::size_t &pos, char expected) {
  if (pos < text.size() && text[pos] == expected) {
    ++pos;
    return true;
  }
  return false;
}

// By the Gregorian rule 2000 and 2024 are leap years, 1900 is not.
bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table without a check.
int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && isLeapYear(year)) ? 29 : days[month - 1];
}

// YYYY-MM-DD naming a day that exists.
bool readDate(std::string_view text, std::size_t &pos) {
  int year = 0, month = 0, day = 0;
  // The order matters: the month's range is tested before daysInMonth uses it as an index. A
  // failure can leave `pos` part of the way through, which is harmless because the caller then
  // gives up on the text.
  return readDigits(text, pos, 4, year) && readChar(text, pos, '-') &&
         readDigits(text, pos, 2, month) && readChar(text, pos, '-') &&
         readDigits(text, pos, 2, day) && month >= 1 && month <= 12 && day >= 1 &&
         day <= daysInMonth(year, month);
}

// h:mm:ss or hh:mm:ss with an hour below 24 and minute and second below 60.
bool readTime(std::string_view text, std::size_t &pos) {
  int hour = 0, minute = 0, second = 0;
  // Looks at the second character to choose the width: "9:05:00" has a colon there and reads one
  // digit, "12:05:00" reads two.
  const std::size_t hourDigits = (pos + 1 < text.size() && isDigit(text[pos + 1])) ? 2 : 1;
  return readDigits(text, pos, hourDigits, hour) && hour < 24 && readChar(text, pos, ':') &&
         readDigits(text, pos, 2, minute) && minute < 60 && readChar(text, pos, ':') &&
         readDigits(text, pos, 2, second) && second < 60;
}

// A full stop or comma and at least one digit; absent is fine, a bare separator is not.
bool readOptionalFraction(std::string_view text, std::size_t &pos) {
  if (pos == text.size() || (text[pos] != '.' && text[pos] != ',')) {
    return true;
  }
  // Scans with its own index, so `pos` moves only once at least one digit has followed the
  // separator.
  std::size_t end = pos + 1;
  while (end < text.size() && isDigit(text[end])) {
    ++end;
  }
  if (end == pos + 1) {
    return false;
  }
  pos = end;
  return true;
}

// Z, or a sign with hh:mm in range.
bool readZone(std::string_view text, std::size_t &pos) {
  if (readChar(text, pos, 'Z')) {
    return true;
  }
  if (!readChar(text, pos, '+') && !readChar(text, pos, '-')) {
    return false;
  }
  int hour = 0, minute = 0;
  return readDigits(text, pos, 2, hour) && hour < 24 && readChar(text, pos, ':') &&
         readDigits(text, pos, 2, minute) && minute < 60;
}

// The date alone, or a date-time with an optional fraction and an optional zone. The forms
// with and without a zone differ only in their end, so one pass decides all of them.
bool isAcceptedDateText(std::string_view text) {
  std::size_t pos = 0;
  if (!readDate(text, pos)) {
    return false;
  }
  if (pos == text.size()) {
    return true;
  }
  // The steps run from left to right and share `pos`, each starting where the one before stopped.
  // "2024-03-15T9:05:00,5+01:00" passes date, "T", time and fraction, and leaves "+01:00" for the
  // zone.
  if (!readChar(text, pos, 'T') || !readTime(text, pos) || !readOptionalFraction(text, pos)) {
    return false;
  }
  if (pos == text.size()) {
    return true;
  }
  // The final size check refuses text after the zone, such as a trailing space.
  return readZone(text, pos) && pos == text.size();
}

// Folds absent, null and non-string values into nullptr. `found` is tested first because `value`
// is nullptr for an absent member.
const json::Value *stringOrNull(const Lookup &lookup) {
  return (lookup.found && lookup.value->isString()) ? lookup.value : nullptr;
}

// The member's text when it is a string, else the empty text.
std::string_view textMember(const json::Object &object, std::string_view name) {
  const json::Value *value = stringOrNull(findKeyCaseInsensitive(object, {name}));
  return value ? std::string_view(value->asString()) : std::string_view();
}

// Matches the exact name, unlike textMember, because the record's member names come from the
// mapping table and not from the input. The view points into the record and must be used or copied
// before that member is replaced.
std::string_view stringMember(const json::Object &record, std::string_view name) {
  const auto it = record.find(name);
  return (it != record.end() && it->second.isString()) ? std::string_view(it->second.asString())
                                                       : std::string_view();
}

} // namespace

std::string normalizeKeyName(std::string_view key) {
  std::string stripped;
  stripped.reserve(key.size());
  for (const char c : key) {
    if (c != '_' && c != '-') {
      stripped.push_back(c);
    }
  }
  // Tested after stripping, so plain ASCII keys skip the Unicode mapping. Both branches must agree
  // with normalizesTo, or lookups would miss members.
  if (isAscii(stripped)) {
    std::transform(stripped.begin(), stripped.end(), stripped.begin(), asciiLower);
    return stripped;
  }
  return unicode::SimpleLower(stripped);
}

Lookup findKeyCaseInsensitive(const json::Object &data,
                              std::initializer_list<std::string_view> candidates) {
  // Every caller passes one name; that path allocates nothing for short names.
  if (candidates.size() == 1) {
    const std::string wanted = normalizeKeyName(*candidates.begin());
    for (const auto &[name, value] : data) {
      if (normalizesTo(name, wanted)) {
        return {&value, true};
      }
    }
    return {};
  }
  std::vector<std::string> wanted;
  wanted.reserve(candidates.size());
  for (const std::string_view candidate : candidates) {
    wanted.push_back(normalizeKeyName(candidate));
  }
  // The document's order decides before the candidates' order: with candidates "a" and "b", a
  // member "B" standing before "A" is the one returned.
  for (const auto &[name, value] : data) {
    for (const std::string &normalized : wanted) {
      if (normalizesTo(name, normalized)) {
        return {&value, true};
      }
    }
  }
  return {};
}

Lookup resolvePath(const json::Object &data, std::string_view path) {
  const std::size_t dot = path.find('.');
  // Without a dot, `dot` is npos and substr yields the whole path, so the head is also the result.
  // With duplicates the first match is final: later members of the same normalised name are not
  // tried if the rest of the path fails.
  const Lookup head = findKeyCaseInsensitive(data, {path.substr(0, dot)});
  if (!head.found || dot == std::string_view::npos) {
    return head;
  }
  // A path that must go deeper through a string, array or null counts as absent, not as an error.
  if (!head.value->isObject()) {
    return {};
  }
  return resolvePath(head.value->asObject(), path.substr(dot + 1));
}

// Collects codes in order of first appearance. "thl 2 Person, B 3, THL2" gives "THL 2", "B 3" and
// "THL 2" again, and so returns "THL 2 / B 3".
std::string extractNormalizedKeywords(std::string_view text) {
  const RE2 &re = keywordRe();
  const re2::StringPiece input(text.data(), text.size());
  std::vector<std::string> codes;
  std::size_t pos = 0;
  re2::StringPiece groups[3];
  // Match with a start offset (not FindAndConsume) so \b still sees the character in front.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups point into `text`, so the pointer difference is an offset from its start and not
    // from the last search position.
    const std::size_t end =
        static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // The pattern cannot match empty text; guard the loop anyway.
    pos = groups[0].empty() ? end + 1 : end;

    // Upper-casing before the comparison below makes "thl" and "THL" the same code.
    std::string code = unicode::SimpleUpper(view(groups[1]));
    if (code == "SON") {
      code = "SONSTIGES";
    }
    // The group is empty when the keyword stands alone, and then no trailing space is added.
    if (const std::string subType = unicode::SimpleUpper(unicode::TrimSpace(view(groups[2])));
        !subType.empty()) {
      code += ' ';
      code += subType;
    }
    // A linear search keeps the order of appearance, which a sorted set would lose.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
      codes.push_back(std::move(code));
    }
  }
  std::string result;
  for (const std::string &code : codes) {
    if (!result.empty()) {
      result += " / ";
    }
    result += code;
  }
  return result;
}

std::string extractShortId(std::string_view id) {
  re2::StringPiece groups[4];
  if (!casenumberRe().Match(re2::StringPiece(id.data(), id.size()), 0, id.size(), RE2::UNANCHORED,
                            groups, 4)) {
    return std::string(id);
  }
  // The six-digit group is matched but dropped.
  std::string shortId(view(groups[1]));
  shortId += view(groups[3]);
  return shortId;
}

std::string buildIncidentId(std::string_view id, const json::Value *incidentStart) {
  std::string result = extractShortId(id);
  // "B 1.1 240315 17" with a start of "2024-03-15T10:00:00Z" becomes "B17 2024-03-15". A start
  // that is missing or not an accepted date leaves the short id without a suffix.
  if (const std::string date = extractDate(incidentStart); !date.empty()) {
    result += ' ';
    result += date;
  }
  return result;
}

std::string extractDate(const json::Value *value) {
  if (value == nullptr || !value->isString()) {
    return {};
  }
  const std::string &text = value->asString();
  // Every accepted form starts with the date as written; no zone conversion happens.
  return isAcceptedDateText(text) ? text.substr(0, 10) : std::string();
}

json::Array buildInformed(const json::Object &document) {
  json::Array informed;
  const Lookup departments = findKeyCaseInsensitive(document, {"caseDepartments"});
  if (!departments.found || !departments.value->isArray()) {
    return informed;
  }
  for (const json::Value &element : departments.value->asArray()) {
    if (!element.isObject()) {
      continue;
    }
    const json::Object &department = element.asObject();
    const std::string_view deptName = textMember(department, "viewName");
    // A department without a usable name is dropped together with its vehicles.
    if (deptName.empty()) {
      continue;
    }

    json::Array vehicleNames;
    if (const Lookup vehicles = findKeyCaseInsensitive(department, {"caseVehicles"});
        vehicles.found && vehicles.value->isArray()) {
      for (const json::Value &vehicle : vehicles.value->asArray()) {
        if (!vehicle.isObject()) {
          continue;
        }
        const std::string_view name = textMember(vehicle.asObject(), "viewName");
        if (name.empty()) {
          continue;
        }
        const std::string_view typ = textMember(vehicle.asObject(), "typ");
        std::string text(name);
        if (!typ.empty()) {
          text += " (";
          text += typ;
          text += ')';
        }
        vehicleNames.emplace_back(std::move(text));
      }
    }

    // The alarm time is copied as it stands, whatever its type, and is null when absent.
    const Lookup alarmedAt = findKeyCaseInsensitive(department, {"alarmedAt"});
    json::Object entry;
    entry.emplace("department", json::Value(deptName));
    entry.emplace("informedAt", alarmedAt.found ? *alarmedAt.value : json::Value());
    // No vehicle text at all is written as null, not as an empty list.
    entry.emplace("vehicles",
                  vehicleNames.empty() ? json::Value() : json::Value(std::move(vehicleNames)));
    informed.emplace_back(std::move(entry));
  }
  return informed;
}

// Sources match regardless of case, "_" and "-", so "casenumber" also finds "Case_Number". The
// table is filled during static initialisation, so applyMapping must not run from another
// translation unit's static initialisers.
const std::vector<std::pair<std::string, std::string>> defaultFieldMapping = {
    {"incidentId", "casenumber"},         {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},        {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"}, {"incidentLatitude", "caselat"},
    {"incidentLongitude", "caselon"},     {"incidentDescription", "caseinfo"},
};

json::Object applyMapping(const json::Object &document) {
  json::Object record;
  for (const auto &[target, source] : defaultFieldMapping) {
    // A member that is present but null is copied as null; an absent one leaves no entry in the
    // record.
    if (const Lookup found = resolvePath(document, source); found.found) {
      record.insert_or_assign(target, *found.value);
    }
  }

  // The title's keywords count too, so a category that only says "Brand" still gets a code.
  std::string combinedText(stringMember(record, "incidentTitle"));
  // The space keeps a word boundary between the two: "Unfall" followed directly by "THL 2" would
  // hide the keyword.
  combinedText += ' ';
  combinedText += stringMember(record, "incidentCategory");
  // Without a keyword the category stays as copied from the document.
  if (std::string cleanKeyword = extractNormalizedKeywords(unicode::TrimSpace(combinedText));
      !cleanKeyword.empty()) {
    record.insert_or_assign("incidentCategory", json::Value(std::move(cleanKeyword)));
  }

  // Must precede the id step below, so that the short number also gets the date appended. An empty
  // or non-string short number leaves the copied case number in place.
  if (const json::Value *shortNumber = stringOrNull(resolvePath(document, "casenumbershort"));
      shortNumber != nullptr && !shortNumber->asString().empty()) {
    record.insert_or_assign("incidentId", *shortNumber);
  }

  // An id that is not a string, a number for instance, is kept unchanged and gets no date.
  if (auto id = record.find("incidentId"); id != record.end() && id->second.isString()) {
    const auto start = record.find("incidentStart");
    id->second = json::Value(
        buildIncidentId(id->second.asString(), start != record.end() ? &start->second : nullptr));
  }

  // With no named department the member is left out rather than written as an empty list.
  if (json::Array informed = buildInformed(document); !informed.empty()) {
    record.insert_or_assign("incidentInformed", json::Value(std::move(informed)));
  }
  return record;
}

void InitMapper() {
  // Compiling here keeps the first upload from paying for it; both are read-only afterwards.
  (void)casenumberRe();
  (void)keywordRe();
}

} // namespace orvex
