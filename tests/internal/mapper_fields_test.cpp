/*
 * Pins down the helpers that work on single fields: loose key lookup, dotted paths, keyword
 * extraction, short case ids and dates. The larger tests are tables of inputs and exact results,
 * run in a loop whose trace names the failing row. A Lookup carries a found flag and a pointer
 * into the searched document, so the document has to outlive it. The last test shows how the short
 * id and the date are joined into one incident id.
 */
#include "internal/mapper.hpp"
#include "support/json_print.hpp"

#include <gtest/gtest.h>
#include <string>

namespace orvex {
namespace {

using json::Array;
using json::Object;
using json::Value;

// --- Key lookup ---

TEST(KeyLookup, NormalizeRemovesSeparatorsAndLowersAllOfUnicode) {
  // Normalising drops hyphens and underscores wherever they stand and lowers the remaining letters
  // one by one: "-case__time-" loses four separators and becomes "casetime". A name made of
  // separators only becomes empty. Lowering never expands a letter, so a sharp s stays a single
  // letter.
  const struct {
    const char *key, *normalized;
  } cases[] = {
      {"CaseTime", "casetime"},
      {"case_time", "casetime"},
      {"CASE-TIME", "casetime"},
      {"-case__time-", "casetime"},
      {"_-_", ""},
      {"", ""},
      {"case time", "case time"},           // blanks stay
      {"case.time", "case.time"},           // full stops stay
      {"Case\u2013Time", "case\u2013time"}, // other dashes stay
      {"Case\u00A0Time", "case\u00a0time"}, // so does the no-break space
      {"Stra\u00DFe_\u00C4\u00D6\u00DC", "stra\u00dfe\u00e4\u00f6\u00fc"},
      {"CASE\u0130NFO", "caseinfo"},                // I WITH DOT ABOVE -> plain i
      {"\u212AEYWORD", "keyword"},                  // KELVIN SIGN -> plain k
      {"\u03A3\u0391\u03A3", "\u03c3\u03b1\u03c3"}, // simple mapping: no final sigma
      {"Wache_1-A", "wache1a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(normalizeKeyName(c.key), c.normalized);
  }
}

TEST(KeyLookup, MemberNamesMatchRegardlessOfCaseAndSeparators) {
  const struct {
    const char *member;
    bool found;
  } cases[] = {
      {"casetime", true},     {"CaseTime", true},   {"case_time", true},       {"CASE-TIME", true},
      {"-case__time-", true}, {"case time", false}, {"case.time", false},      {"casetim", false},
      {"casetimes", false},   {"xcasetime", false}, {"case\u2013time", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.member);
    // The unrelated first member makes sure the search goes past a name that does not fit. Names
    // must match as a whole after normalising, so a missing, extra or leading letter is enough to
    // miss.
    const Object data{{"other", 1}, {c.member, "value"}};
    const Lookup lookup = findKeyCaseInsensitive(data, {"casetime"});
    ASSERT_EQ(lookup.found, c.found);
    if (c.found) {
      // The lookup hands out the document's own value, not a copy.
      EXPECT_EQ(lookup.value, &data.at(c.member));
    } else {
      EXPECT_EQ(lookup.value, nullptr);
    }
  }
}

TEST(KeyLookup, UnicodeLowerCasingAppliesToMemberNames) {
  const Object data{{"CASE\u0130NFO", 1}, {"\u212AEYWORD", 2}, {"typ", 3}};
  EXPECT_EQ(*findKeyCaseInsensitive(data, {"caseinfo"}).value, Value(1));
  EXPECT_EQ(*findKeyCaseInsensitive(data, {"keyword"}).value, Value(2));
  // "typ" is neither stretched to "type" nor cut to "ty"; there is no prefix matching in either
  // direction.
  EXPECT_FALSE(findKeyCaseInsensitive(data, {"type"}).found);
  EXPECT_FALSE(findKeyCaseInsensitive(data, {"ty"}).found);
}

TEST(KeyLookup, CandidatesAreNormalisedToo) {
  // Both sides pass through the same normalising, so "View-Name" and "-view-name-" meet at
  // "viewname" and a caller may spell a candidate in any of these ways.
  const Object data{{"View-Name", "Wache Nord"}};
  for (const char *candidate : {"viewName", "view_name", "VIEWNAME", "-view-name-"}) {
    SCOPED_TRACE(candidate);
    const Lookup lookup = findKeyCaseInsensitive(data, {candidate});
    ASSERT_TRUE(lookup.found);
    EXPECT_EQ(*lookup.value, Value("Wache Nord"));
  }
}

TEST(KeyLookup, AnyOfSeveralCandidatesMatches) {
  // Only the second candidate fits, so the search may not stop after the first one fails. An empty
  // candidate list finds nothing.
  const Object data{{"b_name", 2}};
  const Lookup lookup = findKeyCaseInsensitive(data, {"aName", "bName"});
  ASSERT_TRUE(lookup.found);
  EXPECT_EQ(*lookup.value, Value(2));
  EXPECT_FALSE(findKeyCaseInsensitive(data, {}).found);
}

TEST(KeyLookup, NullMemberIsFoundAbsentOneIsNot) {
  // A member holding null counts as present and yields a pointer to a null value, while an absent
  // one yields no pointer. The record mapping needs this difference: a null is carried into the
  // record, an absent member leaves no trace.
  const Object data{{"caseinfo", nullptr}};
  const Lookup present = findKeyCaseInsensitive(data, {"caseInfo"});
  ASSERT_TRUE(present.found);
  EXPECT_TRUE(present.value->isNull());
  EXPECT_FALSE(findKeyCaseInsensitive(data, {"caseTime"}).found);
  EXPECT_FALSE(findKeyCaseInsensitive(Object{}, {"caseInfo"}).found);
  EXPECT_FALSE(findKeyCaseInsensitive(Object{}, {""}).found);
}

TEST(KeyLookup, MembersThatNormaliseAlikeGiveOneOfThem) {
  const Object data{{"caseNumber", "one"}, {"case_number", "two"}};
  const Lookup lookup = findKeyCaseInsensitive(data, {"casenumber"});
  ASSERT_TRUE(lookup.found);
  // Which of the two wins is deliberately left open, so no caller may depend on the order of
  // members in the document.
  EXPECT_TRUE(*lookup.value == Value("one") || *lookup.value == Value("two"));
}

TEST(KeyLookup, ResolvePathFollowsNestedObjects) {
  // The path is split at its dots first, and each segment is then looked up loosely in the object
  // reached so far. "a.BB" therefore finds "A_" and then "B-b", while a member really named "a.b"
  // cannot be reached. A string, number, list or null in the middle ends the search, and list
  // elements are not searched. A trailing dot leaves an empty last segment, which matches an empty
  // name or one made of separators only.
  const struct {
    const char *name;
    Object data;
    const char *path;
    bool found;
    Value value;
  } cases[] = {
      {"a absent", Object{{"x", Object{{"b", 1}}}}, "a.b", false, {}},
      {"a a string", Object{{"a", "b"}}, "a.b", false, {}},
      {"a a number", Object{{"a", 1}}, "a.b", false, {}},
      {"a a list", Object{{"a", Array{Object{{"b", 1}}}}}, "a.b", false, {}},
      {"a null", Object{{"a", nullptr}}, "a.b", false, {}},
      {"a without b", Object{{"a", Object{{"c", 1}}}}, "a.b", false, {}},
      {"a with b", Object{{"a", Object{{"b", 1}}}}, "a.b", true, Value(1)},
      {"a with null b", Object{{"a", Object{{"b", nullptr}}}}, "a.b", true, Value()},
      {"segments normalised", Object{{"A_", Object{{"B-b", "x"}}}}, "a.BB", true, Value("x")},
      {"two levels", Object{{"a", Object{{"b", Object{{"c", true}}}}}}, "a.b.c", true, Value(true)},
      {"two levels, c missing",
       Object{{"a", Object{{"b", Object{{"d", true}}}}}},
       "a.b.c",
       false,
       {}},
      {"single segment null", Object{{"a", nullptr}}, "a", true, Value()},
      {"single segment object", Object{{"a", Object{{"b", 1}}}}, "a", true,
       Value(Object{{"b", 1}})},
      {"dotted member name unreachable", Object{{"a.b", 1}}, "a.b", false, {}},
      {"trailing dot finds empty name", Object{{"a", Object{{"", 5}}}}, "a.", true, Value(5)},
      {"trailing dot finds separators-only name", Object{{"a", Object{{"_-", 6}}}}, "a.", true,
       Value(6)},
      {"trailing dot without empty name", Object{{"a", Object{{"x", 1}}}}, "a.", false, {}},
      {"empty document", Object{}, "a", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Lookup lookup = resolvePath(c.data, c.path);
    ASSERT_EQ(lookup.found, c.found);
    if (c.found) {
      // Compared only when something was found; the empty value in the other rows is a filler.
      EXPECT_EQ(*lookup.value, c.value);
    }
  }
}

// --- Keywords, short id, date ---

TEST(Keywords, NormalisesAlarmKeywords) {
  // Keywords are found anywhere in the text, put in upper case, stripped of repeats and joined
  // with " / " in order of first appearance. In the first row "B3" becomes "B 3", the later "b 3"
  // is the same keyword and is dropped, and "rd first responder" follows. "SON" is written out as
  // "SONSTIGES". A level is a single digit from 1 upwards, so "B 10" and "RD 0" keep only the
  // letters.
  const struct {
    const char *text, *keywords;
  } cases[] = {
      {"B3 Brand Wohnung b 3 / rd first responder", "B 3 / RD FIRST RESPONDER"},
      {"THL1", "THL 1"},
      {"THLWASSER", "THL WASSER"},
      {"son 1", "SONSTIGES 1"},
      {"Sonstiges", "SONSTIGES"},
      {"SON SICHERHEITSWACHE", "SONSTIGES SICHERHEITSWACHE"},
      {"B  3", "B 3"},
      {"THL Wasser  2", "THL WASSER  2"},
      {"THL WASSER\t2", "THL WASSER\t2"},
      {"rd first\nresponder", "RD FIRST\nRESPONDER"},
      {"RD FIRSTRESPONDER", "RD FIRSTRESPONDER"},
      {"THL WASSER2 / thl wasser 2", "THL WASSER2 / THL WASSER 2"},
      {"THL 1 / THL1 / thl 1", "THL 1"},
      {"THL WASSERNOT 3", "THL WASSERNOT 3"},
      {"THL WASSER NOT", "THL WASSER"},
      {"B 10", "B"},
      {"THL WASSER 10", "THL WASSER"},
      {"B 1 BMA", "B 1"},
      {"B BMA", "B BMA"},
      {"inf hilfe", "INF HILFE"},
      {"THL-1", "THL"},
      {"RD 0", "RD"},
      {"INF PSNV (A)", "INF PSNV"},
      {"INF PSNV (A) ", "INF PSNV"},
      {"INF PSNV (a)x", "INF PSNV (A)"},
      {"INF PSNV(A)x", "INF PSNV(A)"},
      {"B\u00FCrobrand", "B"},
      {"Hauptstr. 5 b", "B"},
      {"Brand", ""},
      {"INFO", ""},
      {"SONST", ""},
      {"Sicherheitswache", ""},
      {"B_1", ""},
      {"xB 1", ""},
      {"", ""},
      {"Baum auf Stra\u00DFe", ""},
      {"RD 1 / B 2 / rd 1 / THL", "RD 1 / B 2 / THL"},
      // Only blank, tab, line feed, form feed and carriage return are white space.
      {"B\v3", "B"},
      {"B\u00A03", "B"},
      {"B\f3", "B 3"},
      // Case-insensitive matching folds letters beyond ASCII (long s folds to s), but such a
      // letter is no word character for the boundary.
      {"THL Wa\u017F\u017Fer 2", "THL WASSER 2"},
      {"\u017Fon 1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Spacing is evened out only between a short keyword and its level: "B  3" becomes "B 3", but
    // the two blanks in "THL Wasser  2" stay. For the same reason "THL WASSER2" and "THL WASSER 2"
    // count as different keywords.
    EXPECT_EQ(extractNormalizedKeywords(c.text), c.keywords);
  }
}

TEST(IncidentId, ShortIdOnlyForWholeCaseNumbers) {
  // A whole case number is one ASCII word character, a dotted number, exactly six digits and a
  // running number, parted by white space. The result joins the first and the last part as text,
  // so "T 12.3 123456 0042" keeps its zeros and becomes "T0042". Anything else, down to one extra
  // blank at either end, comes back unchanged.
  const struct {
    const char *id, *shortId;
  } cases[] = {
      {"B 1.1 240315 17", "B17"},
      {"T 12.3 123456 0042", "T0042"},
      {"B\t1.1\n240315  17", "B17"},
      {"_ 1.1 240315 17", "_17"},
      {"B 1.1 240315 17\n", "B 1.1 240315 17\n"}, // $ does not match before a final line feed
      {" B 1.1 240315 17", " B 1.1 240315 17"},
      {"B 1.1 240315 17 ", "B 1.1 240315 17 "},
      {"B 1.1 24031 17", "B 1.1 24031 17"},
      {"B 1.1 2403151 17", "B 1.1 2403151 17"},
      {"B 1 240315 17", "B 1 240315 17"},
      {"BB 1.1 240315 17", "BB 1.1 240315 17"},
      {"\u00C4 1.1 240315 17", "\u00C4 1.1 240315 17"},
      {"B\v1.1 240315 17", "B\v1.1 240315 17"},
      {"B17", "B17"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(extractShortId(c.id), c.shortId);
  }
}

TEST(IncidentId, DateComesFromValidStartsOnly) {
  // The date is the first ten characters as written, with no shift between time zones: 23:30 at
  // -05:00 is already the 16th in UTC but still gives the 15th. Yet the whole text has to be
  // valid, so a bad offset or a trailing blank costs the date as well. Days are checked against
  // the calendar: 2000 is a leap year, 1900 is not. The hour may have one digit, minutes and
  // seconds need two, and a fraction needs at least one digit after its point or comma.
  const struct {
    const char *text, *date;
  } cases[] = {
      {"2024-03-15T21:47:10+01:00", "2024-03-15"},
      {"2024-03-15T23:30:00-05:00", "2024-03-15"},
      {"2024-03-15T21:47:10.123Z", "2024-03-15"},
      {"2024-03-15T21:47:10,5+01:00", "2024-03-15"},
      {"2024-03-15T21:47:10", "2024-03-15"},
      {"2024-03-15T21:47:10.5", "2024-03-15"},
      {"2024-03-15T9:47:10Z", "2024-03-15"},
      {"2024-03-15T09:47:10-00:00", "2024-03-15"},
      {"2024-12-31T23:59:59.999999999+23:59", "2024-12-31"},
      {"2024-03-15", "2024-03-15"},
      {"2024-02-29", "2024-02-29"},
      {"2000-02-29T00:00:00Z", "2000-02-29"},
      {"2024-03-15 21:47:10", ""},
      {"15.03.2024", ""},
      {"15.03.2024 21:47", ""},
      {"2024-02-30", ""},
      {"2023-02-29", ""},
      {"1900-02-29", ""},
      {"2024-04-31", ""},
      {"2024-13-01", ""},
      {"2024-00-10", ""},
      {"2024-03-00", ""},
      {"2024-3-15", ""},
      {"2024-03-15t21:47:10Z", ""},
      {"2024-03-15T21:47:10z", ""},
      {"2024-03-15T21:47:10+0100", ""},
      {"2024-03-15T21:47:10+1:00", ""},
      {"2024-03-15T21:47:10+24:00", ""},
      {"2024-03-15T21:47:10+01:60", ""},
      {"2024-03-15T21:47:10Z+01:00", ""},
      {"2024-03-15T21:47:10.Z", ""},
      {"2024-03-15T21:47:10.", ""},
      {"2024-03-15T24:00:00Z", ""},
      {"2024-03-15T21:60:00Z", ""},
      {"2024-03-15T21:47:60Z", ""},
      {"2024-03-15T121:47:10Z", ""},
      {"2024-03-15T21:4:10Z", ""},
      {"2024-03-15T21:47", ""},
      {"2024-03-15T", ""},
      {" 2024-03-15", ""},
      {"2024-03-15 ", ""},
      {"2024-03-15T21:47:10Z ", ""},
      {"\u0662024-03-15", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const Value value(c.text);
    EXPECT_EQ(extractDate(&value), c.date);
  }
  // Only text can hold a date. The number 20240315 is not read as one, and a null pointer, which
  // stands for a missing start, gives an empty result just like a null value.
  const Value number(20240315);
  const Value null;
  const Value object(Object{{"date", "2024-03-15"}});
  EXPECT_EQ(extractDate(&number), "");
  EXPECT_EQ(extractDate(&null), "");
  EXPECT_EQ(extractDate(&object), "");
  EXPECT_EQ(extractDate(nullptr), "");
}

TEST(IncidentId, ShortIdAndDateCombine) {
  const Value start("2024-03-15T21:47:10+01:00");
  const Value badStart("15.03.2024");
  EXPECT_EQ(buildIncidentId("B 1.1 240315 17", &start), "B17 2024-03-15");
  // An id that is not a whole case number is kept as it is, final line feed included, and the date
  // still follows after a blank.
  EXPECT_EQ(buildIncidentId("B 1.1 240315 17\n", &start), "B 1.1 240315 17\n 2024-03-15");
  // The blank belongs to the date, not to the id: an empty id still gets it in front, and without
  // a usable date there is none at the end.
  EXPECT_EQ(buildIncidentId("", &start), " 2024-03-15");
  EXPECT_EQ(buildIncidentId("B 1.1 240315 17", &badStart), "B17");
  EXPECT_EQ(buildIncidentId("B 1.1 240315 17", nullptr), "B17");
}

} // namespace
} // namespace orvex
