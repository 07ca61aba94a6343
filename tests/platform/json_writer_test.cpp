/*
 * Pins the exact text the JSON writer produces and checks that it can be read back. Parse turns
 * source text into a Value and WriteCompact turns a Value into text, while AppendQuoted and
 * AppendNumber, which add a string or a number to an existing buffer, are also tested alone. The
 * expected form has sorted keys, no blanks between tokens and one fixed spelling for each number
 * and escape. The last two tests close the loop by reading written text again and comparing bits,
 * values or text. The tests share no state and can run in any order.
 */
#include "platform/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>

namespace orvex::json {
namespace {

using namespace std::string_literals;

// Keys sort by their UTF-8 bytes, not by alphabet: "Z" (5A) comes before "a" (61), and "z" (7A)
// before "ä" (C3 A4) and "é" (C3 A9). Numbers pass through double, so 9007199254740993, which is
// 2^53 + 1, comes out as 9007199254740992.
TEST(JsonWrite, SerialisesSourceValuesToTheWireForm) {
  const struct {
    std::string source, body;
  } cases[] = {
      {R"({"b":1,"a":2,"Z":3})", R"({"Z":3,"a":2,"b":1})"},
      {R"({"x":{"b":[{"d":1,"c":2}],"a":null}})", R"({"x":{"a":null,"b":[{"c":2,"d":1}]}})"},
      {"1.0", "1"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"9007199254740993", "9007199254740992"},
      {R"("a<b & c>d")", R"("a\u003cb \u0026 c\u003ed")"},
      {R"("\u00c4rger")", "\"\xC3\x84rger\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
      {" [ 1 , 2 ] ", "[1,2]"},
      {R"({"é":1,"z":2,"ä":3})", "{\"z\":2,\"\xC3\xA4\":3,\"\xC3\xA9\":1}"},
      {R"(["\u2028\u2029"])", R"(["\u2028\u2029"])"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    auto value = Parse(c.source);
    // Stops the test before a failed parse is dereferenced, which also skips the remaining rows.
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(WriteCompact(*value), c.body);
  }
}

TEST(JsonWrite, EscapingTable) {
  const struct {
    // These are std::string so that the NUL in the control character row counts as data. The
    // literal "a\xFF" "b" is split because b is a hex digit and would otherwise join the escape.
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""}, // neighbours stay raw
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""}, // a real U+FFFD is just a character
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // Starting with text in the buffer proves that AppendQuoted adds to it and does not overwrite
    // it.
    std::string out = "prefix:";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.out);
    EXPECT_EQ(WriteCompact(Value(c.in)), c.out);
    // Object keys use the same table.
    EXPECT_EQ(WriteCompact(Value(Object{{c.in, Value(1)}})), "{" + c.out + ":1}");
  }
}

// The plain form covers magnitudes from 1e-6 up to, but not including, 1e21; beyond that an
// exponent is used, with a plus sign when positive and no zero padding. Digits stop once the text
// identifies the double, which is why the smallest subnormal is written as 5e-324.
TEST(JsonWrite, NumberFormsTable) {
  const struct {
    double in;
    const char *out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100.0, "100"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {0.00000015, "1.5e-7"},
      {0.0000001, "1e-7"},
      {-0.0000001, "-1e-7"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.25e21, "1.25e+21"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    std::string out = "x";
    AppendNumber(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.out);
    EXPECT_EQ(WriteCompact(Value(c.in)), c.out);
  }
}

// JSON has no token for NaN or infinity, so these values do not survive a round trip.
TEST(JsonWrite, NonFiniteNumbersBecomeNull) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(WriteCompact(Value(Array{std::nan(""), inf, -inf})), "[null,null,null]");
}

TEST(JsonWrite, RandomDoublesRoundTripBitForBit) {
  std::mt19937_64 rng(42);
  int checked = 0;
  while (checked < 50000) {
    // Reinterpreting random bits spreads the samples over all exponents, subnormals included,
    // which a uniform distribution would hardly ever reach.
    const double x = std::bit_cast<double>(rng());
    // Patterns whose exponent bits are all set are infinity or NaN. They are skipped before
    // counting, so 50000 finite values are really checked.
    if (!std::isfinite(x)) {
      continue;
    }
    ++checked;
    const std::string text = WriteCompact(Value(x));
    double back = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // from_chars stops quietly at the first character it cannot use, so only the end pointer shows
    // that the whole text was a number.
    ASSERT_EQ(ptr, text.data() + text.size()) << text;
    // Comparing bits also catches a lost sign on zero, since -0.0 == 0.0 is true.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    // And the reader agrees.
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->asNumber()), std::bit_cast<std::uint64_t>(x));
  }
  // Values of everyday size, where the plain form is used.
  std::uniform_real_distribution<double> everyday(-1e7, 1e7);
  for (int i = 0; i < 20000; ++i) {
    const double x = everyday(rng);
    const std::string text = WriteCompact(Value(x));
    // Only a nonzero draw below 1e-6 in magnitude would need an exponent, and in this range that
    // has a chance of about 1 in 10^13 per draw.
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
  }
}

TEST(JsonWrite, WrittenDocumentsReadBackUnchanged) {
  const Value record(Object{
      {"incidentId", "ABC 123"},
      {"informedAt", Value()},
      {"vehicles", Array{"HLF 1", "DLK <23>"}},
      {"nested", Object{{"n", -0.5}, {"t", true}, {"s", "tab\there \xE2\x80\xA8"}}},
  });
  const std::string text = WriteCompact(record);
  EXPECT_EQ(text, R"({"incidentId":"ABC 123","informedAt":null,)"
                  R"("nested":{"n":-0.5,"s":"tab\there \u2028","t":true},)"
                  R"("vehicles":["HLF 1","DLK \u003c23\u003e"]})");
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().message();
  // Equality must not depend on the order in which keys were given: record lists "vehicles" before
  // "nested", while the parsed text has them sorted.
  EXPECT_EQ(*back, record);
  EXPECT_EQ(WriteCompact(*back), text);
}

} // namespace
} // namespace orvex::json
