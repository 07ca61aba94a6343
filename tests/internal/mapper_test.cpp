/*
 * Checks how a decoded case document becomes an incident record: buildInformed makes the list of
 * departments and vehicles, and applyMapping makes the whole record. Results are compared as
 * complete arrays or objects, so a member too many fails just like a wrong one. The tables show
 * which inputs are copied as they are, which are rewritten and which leave the record without a
 * member. A last test runs the mapping from several threads at once and compares it with results
 * computed beforehand in one thread.
 */
#include "internal/mapper.hpp"
#include "support/json_print.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A department entry as the record carries it.
Value entry(std::string department, Value informedAt, Value vehicles) {
  // The three members are present in each department entry, with null where the document had
  // nothing to offer. Expected lists therefore have to spell out their nulls.
  return Object{{"department", std::move(department)},
                {"informedAt", std::move(informedAt)},
                {"vehicles", std::move(vehicles)}};
}

// --- Informed departments ---

TEST(Informed, NoUsableDepartmentListGivesEmptyList) {
  // A department counts only if it is an object whose viewName is non-empty text. The last row
  // tries the ways to miss that: an empty, absent, numeric or null name, a bare string, number or
  // null, and a named object hidden one array deeper, which is not searched.
  const struct {
    const char *name;
    Object document;
  } cases[] = {
      {"absent", Object{}},
      {"null", Object{{"caseDepartments", nullptr}}},
      {"object", Object{{"caseDepartments", Object{{"viewName", "Wache"}}}}},
      {"string", Object{{"caseDepartments", "Wache"}}},
      {"empty array", Object{{"caseDepartments", Array{}}}},
      {"no department has a name",
       Object{{"caseDepartments", Array{Object{{"viewName", ""}},
                                        Object{{"caseVehicles", Array{Object{{"viewName", "RW"}}}},
                                               {"alarmedAt", "x"}},
                                        Object{{"viewName", 7}}, Object{{"viewName", nullptr}},
                                        "Wache", 1, nullptr, Array{Object{{"viewName", "W"}}}}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildInformed(c.document), Array{});
  }
}

TEST(Informed, VehiclesAreNullWhenNoVehicleTextCameAbout) {
  // The vehicles member becomes null, not an empty array, whenever no vehicle text results,
  // whether the list was absent, empty, of the wrong type or full of unusable entries. The last
  // department has five entries and still ends up with null: a bare string, an empty name, a
  // numeric name, no name and a null.
  const Object document{
      {"caseDepartments",
       Array{
           Object{{"viewName", "no list"}},
           Object{{"viewName", "empty list"}, {"caseVehicles", Array{}}},
           Object{{"viewName", "not a list"}, {"caseVehicles", "HLF 20"}},
           Object{{"viewName", "null list"}, {"caseVehicles", nullptr}},
           Object{{"viewName", "all skipped"},
                  {"caseVehicles",
                   Array{"ELW 1", Object{{"viewName", ""}, {"typ", "MTW"}},
                         Object{{"viewName", 5}, {"typ", "RW"}}, Object{{"typ", "DLK"}}, nullptr}}},
       }}};
  EXPECT_EQ(buildInformed(document), (Array{
                                         entry("no list", nullptr, nullptr),
                                         entry("empty list", nullptr, nullptr),
                                         entry("not a list", nullptr, nullptr),
                                         entry("null list", nullptr, nullptr),
                                         entry("all skipped", nullptr, nullptr),
                                     }));
}

TEST(Informed, AlarmTimeIsPassedOnAsDecoded) {
  // The alarm time is not checked or converted: a number, an object or the text "not a date" lands
  // in the record with its type unchanged. An absent time and a null one cannot be told apart
  // afterwards.
  const Object document{
      {"caseDepartments", Array{
                              Object{{"viewName", "absent"}},
                              Object{{"viewName", "null"}, {"alarmedAt", nullptr}},
                              Object{{"viewName", "number"}, {"alarmedAt", 1710535650}},
                              Object{{"viewName", "object"}, {"alarmedAt", Object{{"at", "x"}}}},
                              Object{{"viewName", "text"}, {"alarmedAt", "not a date"}},
                          }}};
  EXPECT_EQ(buildInformed(document), (Array{
                                         entry("absent", nullptr, nullptr),
                                         entry("null", nullptr, nullptr),
                                         entry("number", 1710535650, nullptr),
                                         entry("object", Object{{"at", "x"}}, nullptr),
                                         entry("text", "not a date", nullptr),
                                     }));
}

TEST(Informed, VehicleTextsUseNameAndTypeWhenTheyAreText) {
  // A vehicle text is the name, followed by the type in parentheses if that is non-empty text. A
  // type of 3, null or "" leaves the name alone, while a missing or empty name drops the vehicle
  // even if it has a type. Blanks are not trimmed, so a name and a type of one blank each give "
  // ( )". Nine entries go in and seven texts come out, with the repeated one kept and the order
  // unchanged.
  const Object document{
      {"caseDepartments",
       Array{Object{
           {"viewName", "Wache"},
           {"caseVehicles",
            Array{Object{{"viewName", "HLF 20"}, {"typ", "HLF"}}, Object{{"viewName", "DLK 23"}},
                  Object{{"viewName", "RW 1"}, {"typ", 3}},
                  Object{{"viewName", "MTW"}, {"typ", nullptr}},
                  Object{{"viewName", "ELW"}, {"typ", ""}}, Object{{"viewName", " "}, {"typ", " "}},
                  Object{{"viewName", ""}, {"typ", "KdoW"}}, "TLF 16",
                  Object{{"viewName", "HLF 20"}, {"typ", "HLF"}}}}}}}};
  EXPECT_EQ(buildInformed(document), (Array{entry("Wache", nullptr,
                                                  Array{"HLF 20 (HLF)", "DLK 23", "RW 1", "MTW",
                                                        "ELW", "  ( )", "HLF 20 (HLF)"})}));
}

TEST(Informed, MemberNamesMatchLooselyAndNothingIsDeduplicated) {
  // Loose spelling works on the levels below as well: department members and vehicle members are
  // matched like those of the document. The two entries named "Wache" stay separate, each with its
  // own alarm time, a name of one blank is still a name, and the bare 42 is skipped.
  const Object document{
      {"CASE_DEPARTMENTS",
       Array{Object{{"VIEW_NAME", "Wache"},
                    {"ALARMED_AT", "t1"},
                    {"case_vehicles", Array{Object{{"View-Name", "HLF"}, {"TYP", "HLF"}}}}},
             Object{{"viewname", "Wache"}, {"alarmed-at", "t2"}}, Object{{"viewName", " "}}, 42}}};
  EXPECT_EQ(buildInformed(document), (Array{
                                         entry("Wache", "t1", Array{"HLF (HLF)"}),
                                         entry("Wache", "t2", nullptr),
                                         entry(" ", nullptr, nullptr),
                                     }));
}

// --- Record mapping ---

TEST(Mapping, WorkedExampleGivesCompleteRecord) {
  // One document that touches each member of the record, with names spelled in several styles, a
  // coordinate given as text, a null, and departments and vehicles that have to be skipped.
  const Object document{
      {"CaseNumber", "B 1.1 240315 17"},
      {"case_headword", "B3 Brand Wohnung"},
      {"casetime", "2024-03-15T21:47:10+01:00"},
      {"casecategory", "b 3 / rd first responder"},
      {"caselocation", "Hauptstra\u00DFe 5"},
      {"caselat", 49.123},
      {"caselon", "8.456"},
      {"caseinfo", nullptr},
      {"caseDepartments",
       Array{
           Object{{"viewName", "Wache Nord"},
                  {"alarmedAt", "2024-03-15T21:47:30+01:00"},
                  {"caseVehicles", Array{Object{{"viewName", "HLF 20"}, {"typ", "HLF"}},
                                         Object{{"viewName", "DLK 23"}},
                                         Object{{"viewName", ""}, {"typ", "MTW"}}, "ELW 1"}}},
           Object{{"viewName", ""},
                  {"caseVehicles", Array{Object{{"viewName", "RW"}, {"typ", "RW"}}}}},
           Object{{"VIEW_NAME", "Wache S\u00FCd"}},
       }},
  };
  // The id joins "B17", cut from the case number, with the date of the start. The title yields "B
  // 3" and the category "B 3" and "RD FIRST RESPONDER"; merged, the repeat falls away. The
  // longitude stays text and the null description stays a member. Of the three departments the
  // nameless one is gone, and with it its vehicle.
  const Object expected{
      {"incidentId", "B17 2024-03-15"},
      {"incidentTitle", "B3 Brand Wohnung"},
      {"incidentStart", "2024-03-15T21:47:10+01:00"},
      {"incidentCategory", "B 3 / RD FIRST RESPONDER"},
      {"incidentLocation", "Hauptstra\u00DFe 5"},
      {"incidentLatitude", 49.123},
      {"incidentLongitude", "8.456"},
      {"incidentDescription", nullptr},
      {"incidentInformed",
       Array{entry("Wache Nord", "2024-03-15T21:47:30+01:00", Array{"HLF 20 (HLF)", "DLK 23"}),
             entry("Wache S\u00FCd", nullptr, nullptr)}},
  };
  // The document is compared with a copy after the call, because mapping must only read its input,
  // even where values are rewritten for the record.
  const Object before = document;
  EXPECT_EQ(applyMapping(document), expected);
  EXPECT_EQ(document, before);
}

TEST(Mapping, RecordFollowsTheDocumentsMembers) {
  // Shared by the rows on ids. A non-empty text in casenumbershort is preferred to casenumber;
  // null, a number or "" there is passed over. The chosen text is shortened if it is a whole case
  // number and gets the date if the start yields one, so "B 1.1 240315 17" wins over "X 9.9 999999
  // 9" and gives "B17". A case number that is itself a number or null is copied without a date,
  // and an empty one still gets it, as " 2024-03-15".
  const Value start = "2024-03-15T21:47:10+01:00";
  // The category is gathered from two places, title first: "B2" in the title and "rd 1 / b 2" in
  // the category give "B 2 / RD 1". Keywords in the title alone are enough to create the member or
  // to replace a number such as 3. If neither place has a keyword, the category's own value stays,
  // be it text, a number or null. A title that is not text adds nothing but is still copied.
  const struct {
    const char *name;
    Object document, record;
  } cases[] = {
      {"empty document", Object{}, Object{}},
      {"title keywords create the category", Object{{"caseheadword", "THL 1 \u00D6lspur"}},
       Object{{"incidentTitle", "THL 1 \u00D6lspur"}, {"incidentCategory", "THL 1"}}},
      {"number category without keywords stays",
       Object{{"casecategory", 3}, {"caseheadword", "\u00D6lspur"}},
       Object{{"incidentCategory", 3}, {"incidentTitle", "\u00D6lspur"}}},
      {"number category replaced by title keywords",
       Object{{"casecategory", 3}, {"caseheadword", "THL 1 \u00D6lspur"}},
       Object{{"incidentCategory", "THL 1"}, {"incidentTitle", "THL 1 \u00D6lspur"}}},
      {"text category without keywords stays",
       Object{{"casecategory", "\u00D6lspur"}, {"caseheadword", "Baum auf Stra\u00DFe"}},
       Object{{"incidentCategory", "\u00D6lspur"}, {"incidentTitle", "Baum auf Stra\u00DFe"}}},
      {"null category without keywords stays null", Object{{"casecategory", nullptr}},
       Object{{"incidentCategory", nullptr}}},
      {"category keywords with a title that is not text",
       Object{{"casecategory", "b 3"}, {"caseheadword", 12}},
       Object{{"incidentCategory", "B 3"}, {"incidentTitle", 12}}},
      {"title and category keywords are merged in order",
       Object{{"casecategory", "rd 1 / b 2"}, {"caseheadword", "B2"}},
       Object{{"incidentCategory", "B 2 / RD 1"}, {"incidentTitle", "B2"}}},
      {"number case number gets no date", Object{{"casenumber", 42}, {"casetime", start}},
       Object{{"incidentId", 42}, {"incidentStart", start}}},
      {"short number replaces a number case number",
       Object{{"casenumber", 42}, {"casenumbershort", "B17"}, {"casetime", start}},
       Object{{"incidentId", "B17 2024-03-15"}, {"incidentStart", start}}},
      {"null case number stays null", Object{{"casenumber", nullptr}},
       Object{{"incidentId", nullptr}}},
      {"short number alone creates the id", Object{{"casenumbershort", "B17"}, {"casetime", start}},
       Object{{"incidentId", "B17 2024-03-15"}, {"incidentStart", start}}},
      {"short number in the long form is shortened",
       Object{{"casenumbershort", "B 1.1 240315 17"}, {"casenumber", "X 9.9 999999 9"}},
       Object{{"incidentId", "B17"}}},
      {"empty short number is ignored",
       Object{{"casenumbershort", ""}, {"casenumber", "B 1.1 240315 17"}},
       Object{{"incidentId", "B17"}}},
      {"null short number is ignored",
       Object{{"casenumbershort", nullptr}, {"casenumber", "B 1.1 240315 17"}},
       Object{{"incidentId", "B17"}}},
      {"number short number is ignored",
       Object{{"casenumbershort", 17}, {"casenumber", "B 1.1 240315 17"}},
       Object{{"incidentId", "B17"}}},
      {"short number without case number and start", Object{{"casenumbershort", 17}}, Object{}},
      {"start a number", Object{{"casenumber", "B 1.1 240315 17"}, {"casetime", 1710535630}},
       Object{{"incidentId", "B17"}, {"incidentStart", 1710535630}}},
      {"start rejected",
       Object{{"casenumber", "B 1.1 240315 17"}, {"casetime", "15.03.2024 21:47"}},
       Object{{"incidentId", "B17"}, {"incidentStart", "15.03.2024 21:47"}}},
      {"empty case number gets the date", Object{{"casenumber", ""}, {"casetime", start}},
       Object{{"incidentId", " 2024-03-15"}, {"incidentStart", start}}},
      {"values of any type are copied",
       Object{{"caselocation", Object{{"street", "Hauptstr. 5"}, {"town", "Ort"}}},
              {"caselat", "49.1"},
              {"caselon", 8.4},
              {"caseinfo", Array{"a", 1}}},
       Object{{"incidentLocation", Object{{"street", "Hauptstr. 5"}, {"town", "Ort"}}},
              {"incidentLatitude", "49.1"},
              {"incidentLongitude", 8.4},
              {"incidentDescription", Array{"a", 1}}}},
      {"no named department gives no informed list",
       Object{{"caseDepartments", Array{Object{{"viewName", ""}}}}}, Object{}},
      {"members spelled loosely",
       Object{{"CASENUMBER", "B 1.1 240315 17"},
              {"Case-Time", start},
              {"case_number_short", "T5"},
              {"Case_Departments", Array{Object{{"viewName", "W"}}}}},
       Object{{"incidentId", "T5 2024-03-15"},
              {"incidentStart", start},
              {"incidentInformed", Array{entry("W", nullptr, nullptr)}}}},
      {"unknown members are left out", Object{{"foo", 1}, {"case", 2}, {"casenumber.x", 3}},
       Object{}},
  };
  // Across the rows, a member missing from the document is missing from the record, while a null
  // one is carried over as null. The informed list differs: if no department has a name, the
  // member is left out instead of being stored as an empty array. Unknown members vanish without
  // an error.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyMapping(c.document), c.record);
  }
}

TEST(Mapping, EitherOfTwoAlikeMembersIsTaken) {
  // Both names normalise to "casenumber". The record must hold one id taken whole from either
  // member, and the test leaves open which. Neither text is a whole case number and there is no
  // start, so the chosen one appears unchanged.
  const Object document{{"casenumber", "A1"}, {"case_number", "A2"}};
  const Object record = applyMapping(document);
  ASSERT_EQ(record.size(), 1u);
  const Value &id = record.at("incidentId");
  EXPECT_TRUE(id == Value("A1") || id == Value("A2"));
}

TEST(Mapping, TableHasTheEightRows) {
  // Pairs run from record member to document member and are compared in order, so moving a row
  // fails as well as changing one. The document names are already in normalised form. The informed
  // list has no row here, since it is built from nested data and not copied from one member.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"incidentId", "casenumber"},         {"incidentTitle", "caseheadword"},
      {"incidentStart", "casetime"},        {"incidentCategory", "casecategory"},
      {"incidentLocation", "caselocation"}, {"incidentLatitude", "caselat"},
      {"incidentLongitude", "caselon"},     {"incidentDescription", "caseinfo"},
  };
  EXPECT_EQ(defaultFieldMapping, expected);
}

TEST(Mapping, ConcurrentCallsAgree) {
  InitMapper();
  // A repeated call must do no harm, so code that cannot know whether setup already ran may simply
  // call it again.
  InitMapper(); // idempotent
  std::vector<Object> documents;
  // The eight documents differ in id, keyword level and department name, so a result that strayed
  // from one thread into another would not match. Levels start at 1 because a 0 is not taken as a
  // level and would be dropped from the category.
  for (int i = 0; i < 8; ++i) {
    const std::string number = std::to_string(i);
    documents.push_back(Object{
        {"casenumber", std::string("B 1.1 240315 ").append(number)},
        {"caseheadword",
         std::string("THL ").append(std::to_string(i + 1)).append(" rd first responder")},
        {"casetime", "2024-03-15T21:47:10+01:00"},
        {"caseDepartments",
         Array{Object{{"viewName", std::string("W").append(number)},
                      {"caseVehicles", Array{Object{{"viewName", "HLF"}, {"typ", "HLF"}}}}}}}});
  }
  // Computed before any thread starts, to have a reference that concurrent calls cannot have
  // disturbed.
  std::vector<Object> expected;
  for (const Object &document : documents) {
    expected.push_back(applyMapping(document));
  }
  // Sized before the threads start and not resized afterwards. Each thread appends only to its own
  // inner vector, so no lock is needed; growing the outer vector meanwhile would move the inner
  // ones under running threads.
  std::vector<std::vector<Object>> results(documents.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < documents.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. The documents and
    // results are captured by reference, which holds only because the threads are joined before
    // either goes out of scope.
    threads.emplace_back([&, t] {
      // Repeating the call 50 times makes it likelier that the threads really overlap; a single
      // call could finish before the next thread has started.
      for (int round = 0; round < 50; ++round) {
        results[t].push_back(applyMapping(documents[t]));
      }
    });
  }
  // Results may be read only after this, since joining is what makes the threads' writes visible
  // here. It also keeps the assertions, which may return early, away from running threads.
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (std::size_t t = 0; t < documents.size(); ++t) {
    SCOPED_TRACE(t);
    for (const Object &record : results[t]) {
      ASSERT_EQ(record, expected[t]);
    }
  }
  // Agreement alone would also hold if the reference and the threads were wrong in the same way,
  // so one document is checked against fixed text. Index 3 has the case number "B 1.1 240315 3",
  // hence "B3" and the date, and a title with level 3 + 1 = 4.
  EXPECT_EQ(expected[3].at("incidentId"), Value("B3 2024-03-15"));
  EXPECT_EQ(expected[3].at("incidentCategory"), Value("THL 4 / RD FIRST RESPONDER"));
}

} // namespace
} // namespace orvex
