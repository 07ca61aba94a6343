/*
 * Checks how the name of a quarantine copy is built and that real copies on disk carry such names.
 * The name tests call quarantineFileName with a fixed time, so the expected strings can be written
 * out by hand. The copy test calls copyToQuarantine twice on one long-named file and takes the
 * expected names from quarantineFileName itself, so it relies on the name tests for the format and
 * adds numbering, contents and log records.
 */
#include "internal/quarantine.hpp"
#include "support/log_records.hpp"
#include "support/testing.hpp"

#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace orvex {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 1 May 2024, 14:03:07.
std::tm failureTime() {
  std::tm time{};
  // std::tm counts years from 1900 and months from 0, so the 4 below means May.
  time.tm_year = 2024 - 1900;
  time.tm_mon = 4;
  time.tm_mday = 1;
  time.tm_hour = 14;
  time.tm_min = 3;
  time.tm_sec = 7;
  return time;
}

// The stamp takes 16 bytes of a name: an underscore, eight digits, a hyphen and six digits. The
// lengths in the tables below depend on that.
constexpr std::string_view kStamp = "_20240501-140307";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

TEST(QuarantineName, StemStampExtension) {
  // The stamp goes in front of the last dot, so archive.tar.gz keeps .gz as its extension and .tar
  // stays in the stem. Without a dot it goes at the end.
  const struct {
    const char *name, *copy;
  } cases[] = {
      {"incident.json", "incident_20240501-140307.json"},
      {"ABC-123_alarm.pdf", "ABC-123_alarm_20240501-140307.pdf"},
      {"archive.tar.gz", "archive.tar_20240501-140307.gz"},
      {"notes", "notes_20240501-140307"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quarantineFileName(c.name, failureTime()), c.copy);
  }
}

TEST(QuarantineName, LongNamesLoseTheEndOfTheStemAndKeepStampNumberAndExtension) {
  const std::string stamp(kStamp);
  // The longest stem that fits: 255 - 16 for the stamp - 5 for .json = 234. A copy number takes
  // its room from the stem too, so -1 leaves 232 and -12 leaves 231.
  const std::string a234 = std::string(234, 'a');
  struct Case {
    std::string what;
    std::string name;
    int copyNumber;
    std::size_t nameMax;
    std::string copy;
  };
  // Limits count bytes, but a cut must not split a UTF-8 character: 233 x and a two-byte character
  // make 235, which drops to 233, not 234. Bytes that form no valid character have no such
  // boundary and fill all 234. If stamp and extension alone are too long, the stem vanishes and
  // the extension is cut: 255 - 16 - 1 leaves 238 e.
  const Case cases[] = {
      {"exactly at the limit", a234 + ".json", 0, 255, a234 + stamp + ".json"},
      {"one byte over", a234 + "a.json", 0, 255, a234 + stamp + ".json"},
      {"second copy in the same second", a234 + ".json", 1, 255,
       std::string(232, 'a') + stamp + "-1.json"},
      {"twelfth copy", a234 + ".json", 12, 255, std::string(231, 'a') + stamp + "-12.json"},
      {"short name numbered as before", "incident.json", 3, 255, "incident" + stamp + "-3.json"},
      {"no extension", std::string(250, 'a'), 0, 255, std::string(239, 'a') + stamp},
      {"two-byte character at the cut", std::string(233, 'x') + "\u00e9.json", 0, 255,
       std::string(233, 'x') + stamp + ".json"},
      {"three-byte character at the cut", std::string(232, 'x') + "\u20ac.json", 0, 255,
       std::string(232, 'x') + stamp + ".json"},
      {"four-byte character at the cut", std::string(231, 'x') + "\U0001F600.json", 0, 255,
       std::string(231, 'x') + stamp + ".json"},
      {"two-byte characters that fit", repeat("\u00e9", 117) + ".json", 0, 255,
       repeat("\u00e9", 117) + stamp + ".json"},
      {"two-byte characters, one too many", repeat("\u00e9", 118) + ".json", 0, 255,
       repeat("\u00e9", 117) + stamp + ".json"},
      {"numbered copy of multi-byte stem", repeat("\u20ac", 78) + ".json", 1, 255,
       repeat("\u20ac", 77) + stamp + "-1.json"},
      {"long extension kept whole", std::string(230, 'a') + ".incident-report-backup", 0, 255,
       std::string(216, 'a') + stamp + ".incident-report-backup"},
      {"extension longer than the room left", "r." + std::string(250, 'e'), 0, 255,
       stamp + "." + std::string(238, 'e')},
      {"extension cut at a character boundary", "r." + repeat("\u00e9", 125), 1, 255,
       stamp + "-1." + repeat("\u00e9", 118)},
      {"smaller limit of the file system", std::string(200, 'a') + ".pdf", 0, 143,
       std::string(123, 'a') + stamp + ".pdf"},
      {"bytes that are not UTF-8 cut anywhere", std::string(240, '\xff') + ".json", 0, 255,
       std::string(234, '\xff') + stamp + ".json"},
      {"stray continuation bytes cut anywhere", std::string(240, '\x80') + ".json", 2, 255,
       std::string(232, '\x80') + stamp + "-2.json"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = quarantineFileName(c.name, failureTime(), c.copyNumber, c.nameMax);
    EXPECT_EQ(copy, c.copy);
    EXPECT_LE(copy.size(), c.nameMax);
  }
}

TEST(QuarantineCopy, LongNamedFileGetsItsCopiesUnderNamesThatFit) {
  TempDir in;
  TempDir quarantine;
  // At 250 bytes the name is valid as it stands, but the stamp would bring it to 266, so both
  // copies need a shortened stem.
  const std::string base = "incident-" + std::string(236, 'x') + ".json";
  ASSERT_EQ(base.size(), 250u);
  const std::string source = in / base;
  WriteFile(source, R"({"EINSATZNUMMER": "E-1"})");
  // The stamp shows local time, so the expected names come from this same instant through
  // localtime_r and hold in any time zone.
  const std::time_t now = 1714572187;
  std::tm localTime{};
  ::localtime_r(&now, &localTime);
  LogCapture log;

  // Two failures within one second: the second copy takes the numbered name.
  const auto first = copyToQuarantine(quarantine.path(), source, -1, now);
  const auto second = copyToQuarantine(quarantine.path(), source, -1, now);

  ASSERT_TRUE(first) << testing::Join(log.lines());
  ASSERT_TRUE(second) << testing::Join(log.lines());
  EXPECT_EQ(first->dest, quarantine / quarantineFileName(base, localTime, 0));
  EXPECT_EQ(second->dest, quarantine / quarantineFileName(base, localTime, 1));
  for (const std::string &dest : {first->dest, second->dest}) {
    SCOPED_TRACE(dest);
    const std::string name = dest.substr(quarantine.path().size() + 1);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.rfind("incident-xxxx", 0), 0u);
    EXPECT_TRUE(name.ends_with(".json"));
    EXPECT_EQ(ReadFile(dest), R"({"EINSATZNUMMER": "E-1"})");
  }
  // Quarantine gets a copy, not the file itself: the source must still be there, unchanged.
  EXPECT_EQ(ReadFile(source), R"({"EINSATZNUMMER": "E-1"})");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u) << testing::Join(log.lines());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].msg, "Copied failed file to quarantine");
    EXPECT_EQ(records[i].attr("dest"), i == 0 ? first->dest : second->dest);
  }
}

} // namespace
} // namespace orvex
