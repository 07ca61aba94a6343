/*
 * Feeds JSON text to the reader and checks the values, the exact error texts and the limits that
 * come back. Two forms of reading are covered: Parse gives a plain value tree, and ParseOrdered
 * also keeps the top-level members as they stood in the source. Small builders generate deeply
 * nested input, and the deepest cases run on a separate thread so that stack use is tested along
 * with the result. Accepted input is often checked by writing it back with WriteCompact, so these
 * tests rely on the writer as well as the reader.
 */
#include "platform/json.hpp"

#include <cmath>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <thread>

namespace orvex::json {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// Accepted text yields a fixed marker instead of a message, so a case that should have failed
// shows up as a plain string mismatch and error() is not called on a success.
std::string ErrorOf(std::string_view text) {
  auto result = Parse(text);
  if (result) {
    return "(no error)";
  }
  return result.error().message();
}

// Runs `body` on a fresh thread, which gets the default 8 MB stack rather than the main one.
template <class F> void OnThread(F body) {
  // The thread is joined before returning, so the checks made in `body` are finished and recorded
  // before the calling test moves on. An ASSERT that fails in there leaves only `body`, not the
  // test.
  std::thread thread(body);
  thread.join();
}

// `times` must not be negative: the cast to size_t would turn it into a huge reservation before
// the loop gets a chance to do nothing.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// The innermost array is empty and counts as a level: a depth of 3 gives [[[]]].
std::string NestedArrays(int depth) {
  return Repeat("[", depth) + Repeat("]", depth);
}
// A depth of 2 gives {"a":{"a":1}}. The number in the middle is no container, so it adds nothing
// to the depth, and both builders can share the same limit checks.
std::string NestedObjects(int depth) {
  return Repeat("{\"a\":", depth) + "1" + Repeat("}", depth);
}

TEST(JsonRead, ValidDocumentsReadAsWritten) {
  // Each document is read and written back compactly.
  const struct {
    // `out` differs from `in` where reading loses the spelling: keys come back sorted, a repeated
    // key keeps its last value, an escaped slash loses its backslash, and -12.5e1 is written as
    // -125.
    std::string in, out;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {" \t\r\nfalse \t\r\n", "false"},
      {"0", "0"},
      {"-12.5e1", "-125"},
      {"1E2", "100"},
      {"1e+2", "100"},
      {"25e-1", "2.5"},
      {"\"\"", "\"\""},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
      {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ ] , { } , \"x\" , null ]", "[1,[],{},\"x\",null]"},
      {"{ \"b\" : [true, false] , \"a\" : { \"c\" : null } }",
       "{\"a\":{\"c\":null},\"b\":[true,false]}"},
      {"{\"\":1}", "{\"\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"o\":{\"k\":\"first\",\"x\":0,\"k\":\"second\"}}", "{\"o\":{\"k\":\"second\",\"x\":0}}"},
      {"\"caf\\u00e9 \\u20AC\"", "\"café €\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    auto value = Parse(c.in);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(WriteCompact(*value), c.out);
  }
}

TEST(JsonRead, ValueKindsAndContents) {
  auto value = Parse(R"({"s":"x","n":-1.5,"t":true,"z":null,"a":[1,"2"],"o":{}})");
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_TRUE(value->isObject());
  const Object &o = value->asObject();
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o.at("s").asString(), "x");
  EXPECT_EQ(o.at("n").asNumber(), -1.5);
  EXPECT_TRUE(o.at("t").asBool());
  EXPECT_TRUE(o.at("z").isNull());
  // Equality looks at the kind too, so this also shows that 1 was read as a number and "2" as a
  // string.
  EXPECT_EQ(o.at("a"), Value(Array{1, "2"}));
  EXPECT_TRUE(o.at("o").isObject());
  EXPECT_TRUE(o.at("o").asObject().empty());
}

TEST(JsonRead, SyntaxErrorsNameTheProblemAndOffset) {
  const struct {
    // Offsets count bytes from zero and point at the offending byte. For input that ends too early
    // the offset is its length: [1,2 has four bytes and reports 4. A leading zero ends the number,
    // so in 01 the digit 1 is reported as text after a complete value.
    std::string in, message;
  } cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {"   ", "unexpected end of JSON input at offset 3"},
      {"[1,2", "unexpected end of JSON input at offset 4"},
      {"{\"a\":", "unexpected end of JSON input at offset 5"},
      {"\"abc", "unexpected end of JSON input at offset 4"},
      {"\"\\u12", "unexpected end of JSON input at offset 5"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"-", "unexpected end of JSON input at offset 1"},
      {"{\"a\":1,\"b\":[1,2,}",
       "invalid character '}' looking for beginning of value at offset 16"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1}", "invalid character '}' after array element at offset 2"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair at offset 6"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.", "unexpected end of JSON input at offset 2"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e", "unexpected end of JSON input at offset 2"},
      {"1e+]", "invalid character ']' in exponent of numeric literal at offset 3"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"Infinity", "invalid character 'I' looking for beginning of value at offset 0"},
      {"nul", "unexpected end of JSON input at offset 3"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l') at offset 3"},
      {"True", "invalid character 'T' looking for beginning of value at offset 0"},
      {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
      {"\"a\\x\"", "invalid character 'x' in string escape code at offset 3"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {"\"\t\"", "invalid character '\\t' in string literal at offset 1"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal at offset 1"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"\f{}", "invalid character '\\x0c' looking for beginning of value at offset 0"},
      {"{}\v", "invalid character '\\x0b' after top-level value at offset 2"},
      {"/* c */ {}", "invalid character '/' looking for beginning of value at offset 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // The whole message is compared, so any change to the wording or to how a byte is shown (\n
    // and \t by name, other control bytes in hex) has to be made in the table as well.
    EXPECT_EQ(ErrorOf(c.in), c.message);
  }
}

TEST(JsonRead, NulBytesAreRejectedWherePlaced) {
  // The s suffix makes a std::string that keeps its length. A plain literal would end at the NUL,
  // and this case would turn into empty input with a different error.
  EXPECT_EQ(ErrorOf("\0"s), "invalid character '\\x00' looking for beginning of value at offset 0");
  EXPECT_EQ(ErrorOf("\"a\0b\""s), "invalid character '\\x00' in string literal at offset 2");
  EXPECT_EQ(ErrorOf("{}\0"s), "invalid character '\\x00' after top-level value at offset 2");
  EXPECT_EQ(ErrorOf("[1\0]"s), "invalid character '\\x00' after array element at offset 2");
  // The escaped form is an ordinary character.
  auto value = Parse("\"a\\u0000b\"");
  ASSERT_TRUE(value);
  // The expected string needs the suffix too, or it would be just "a".
  EXPECT_EQ(value->asString(), "a\0b"s);
}

TEST(JsonRead, NumbersAreDoublesAndOverflowIsAnError) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, 2^53.
  // In 0.0000000001e310 the exponent alone is beyond a double, but the value is 1e300, so range
  // must be judged on the whole number and not on its exponent.
  const struct {
    const char *in;
    double expected;
  } valid[] = {
      {"9007199254740993", 9007199254740992.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"-1.7976931348623157e308", -std::numeric_limits<double>::max()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"3e-324", std::numeric_limits<double>::denorm_min()}, // rounds up to the smallest
      {"1e-310", 1e-310},                                    // subnormal, not an error
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.0000000001e310", 1e300},
      {"0e99999", 0.0},
  };
  for (const auto &c : valid) {
    SCOPED_TRACE(c.in);
    auto value = Parse(c.in);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->asNumber(), c.expected);
  }

  // Underflow reads as zero of the right sign.
  for (const char *tiny : {"1e-400", "-1e-400", "0.0001e-330", "-1000e-400", "1e-99999999999999"}) {
    SCOPED_TRACE(tiny);
    auto value = Parse(tiny);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->asNumber(), 0.0);
    // 0.0 and -0.0 compare equal, so the check above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(value->asNumber()), tiny[0] == '-');
  }

  const struct {
    // The reported offset is where the number starts, not where it ends: in [0, 100000e305] that
    // is 4. The value there is 1e310, although its exponent of 305 would fit by itself.
    const char *in, *message;
  } invalid[] = {
      {"1e400", "number 1e400 out of range at offset 0"},
      {"-1e400", "number -1e400 out of range at offset 0"},
      {"1.8e308", "number 1.8e308 out of range at offset 0"},
      {"[0, 100000e305]", "number 100000e305 out of range at offset 4"},
      {"0.001e312", "number 0.001e312 out of range at offset 0"},
      {"1e99999999999999999999", "number 1e99999999999999999999 out of range at offset 0"},
  };
  for (const auto &c : invalid) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ErrorOf(c.in), c.message);
  }
  EXPECT_THAT(ErrorOf(Repeat("9", 400)), HasSubstr("out of range at offset 0"));
  // The literal alone has 400 digits, so a message below 100 characters cannot be quoting it in
  // full.
  EXPECT_LT(ErrorOf(Repeat("9", 400)).size(), 100u) << "long literals are shortened";
}

TEST(JsonRead, NegativeZeroStaysNegative) {
  for (const char *text : {"-0", "-0.0", "-0e5"}) {
    SCOPED_TRACE(text);
    auto value = Parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->asNumber(), 0.0);
    EXPECT_TRUE(std::signbit(value->asNumber()));
  }
  auto zero = Parse("0");
  ASSERT_TRUE(zero);
  // Guards the other direction: a plain zero must not pick up a sign.
  EXPECT_FALSE(std::signbit(zero->asNumber()));
}

TEST(JsonRead, SurrogateEscapesPairOrBecomeReplacement) {
  const struct {
    // Raw strings let the escapes reach the parser undecoded. A pair combines as 0x10000 + (high -
    // 0xD800) * 0x400 + (low - 0xDC00): d83d and de00 give 0x10000 + 0xF400 + 0x200 = 0x1F600,
    // which is F0 9F 98 80 in UTF-8. A surrogate without a partner becomes U+FFFD, and what
    // follows it is still read in its own right. The "A" stands in a separate literal because a
    // hex escape would otherwise swallow it as another digit.
    const char *in, *decoded;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, // a proper pair
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"}, // upper-case hex
      {R"("\ud800")", "\xEF\xBF\xBD"},           // lone high
      {R"("\udc00")", "\xEF\xBF\xBD"},           // lone low
      {R"("\ud800x")", "\xEF\xBF\xBDx"},         // high then a plain letter
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},       // high then another escape
      {R"("\ud800\u0041")", "\xEF\xBF\xBD"
                            "A"},                                  // high then a non-surrogate
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"}, // second high pairs
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // wrong order
      {R"("\uffff")", "\xEF\xBF\xBF"},                             // a noncharacter is kept
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    auto value = Parse(c.in);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->asString(), c.decoded);
  }
}

TEST(JsonRead, InvalidUtf8BecomesOneReplacementPerBadByte) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    // Each byte that belongs to no valid sequence is replaced on its own: E2 82 followed by x
    // gives two replacements and then the x, which is not consumed as part of the broken sequence.
    std::string raw, decoded;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80", r},              // stray continuation byte
      {"\xC3\xA9", "\xC3\xA9"}, // valid two-byte sequence kept
      {"\xC3", r},              // truncated at the closing quote
      {"\xE2\x82"
       "x",
       r + r + "x"},                            // truncated three-byte sequence
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},              // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // valid four-byte sequence kept
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},         // U+2028 is valid input
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    // The closing quote directly follows the raw bytes. After a lone C3 the reader must not take
    // that quote for a continuation byte, or the string would never end.
    auto value = Parse("\"" + c.raw + "\"");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->asString(), c.decoded);
  }
  // Keys are decoded the same way.
  auto object = Parse("{\"k\xFF\":1}");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->asObject().contains("k" + r));
}

TEST(JsonRead, DepthLimitIsTenThousand) {
  // Stops here if the limit changes, because the messages expected further down have 10000 written
  // into them.
  ASSERT_EQ(MaxDepth, 10000);
  for (const auto &make : {NestedArrays, NestedObjects}) {
    auto atLimit = Parse(make(MaxDepth));
    EXPECT_TRUE(atLimit) << atLimit.error().message();
    // The offset is left open because it depends on the shape: bracket 10,001 is at byte 10000,
    // but each object level takes five bytes, which puts its brace at byte 50000.
    EXPECT_THAT(ErrorOf(make(MaxDepth + 1)), HasSubstr("exceeded max depth at offset "));
  }
  // The 10,001st bracket is the one reported.
  EXPECT_EQ(ErrorOf(NestedArrays(MaxDepth + 1)), "exceeded max depth at offset 10000");
}

TEST(JsonRead, VeryDeepInputFailsWithoutExhaustingTheStack) {
  // On a thread of its own with the default stack, as the daemon's jobs run.
  OnThread([] {
    // The brackets are never closed, so getting the depth error rather than "unexpected end" shows
    // that reading stops at the limit instead of running through the input.
    EXPECT_EQ(ErrorOf(Repeat("[", 100000)), "exceeded max depth at offset 10000");
    EXPECT_THAT(ErrorOf(Repeat("{\"a\":", 100000)), HasSubstr("exceeded max depth"));
    EXPECT_THAT(ErrorOf(NestedArrays(100000)), HasSubstr("exceeded max depth"));
    // Each piece opens an array and an object, so 50,000 pieces make 100,000 levels; this covers a
    // limit that has to be counted across both kinds together.
    EXPECT_THAT(ErrorOf(Repeat("[{\"k\":", 50000)), HasSubstr("exceeded max depth"));
  });
}

TEST(JsonRead, DocumentAtTheDepthLimitIsUsableOnAThread) {
  // Parsing is only the first step that walks the nesting. Writing, comparing, copying, assigning
  // and destroying a value go through it as well, so each is exercised at full depth; one stack
  // frame too large per level would show up here.
  OnThread([] {
    for (const auto &make : {NestedArrays, NestedObjects}) {
      const std::string text = make(MaxDepth);
      auto value = Parse(text);
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(WriteCompact(*value), text);
      auto ordered = ParseOrdered(text);
      ASSERT_TRUE(ordered) << ordered.error().message();
      EXPECT_TRUE(ordered->value == *value);
      Value copy = *value;
      EXPECT_EQ(WriteCompact(copy), text);
      // Also tears down a tree of full depth through assignment rather than at the end of a scope.
      copy = Value(Array{});
      copy = *value; // copy assignment over a shallow value
      EXPECT_TRUE(copy == *value);
      // Both values and their copies are destroyed here, on this thread.
    }
  });
}

TEST(JsonValue, DeepMixedTreesCopyAndCompareExactly) {
  // Deeper than the levels handled by plain recursion, with every kind at every level.
  Value tree = Object{{"leaf", "x"}};
  // Each pass wraps the tree in an array and an object, so 300 passes around the first object give
  // 601 nested containers.
  for (int level = 0; level < 300; ++level) {
    Array child;
    child.emplace_back(true);
    child.emplace_back();
    // The moved-from `tree` is given a new value at the end of the pass, before it is used again.
    // Its place at index 2 is what the descent further down relies on.
    child.push_back(std::move(tree)); // moved, not copied: building stays linear
    child.emplace_back(Object{});
    child.emplace_back(Array{"s", 1.5});
    Object node;
    node.emplace("n", level);
    node.emplace("child", std::move(child));
    node.emplace("z", Object{{"k", "v"}});
    tree = Value(std::move(node));
  }
  const std::string text = WriteCompact(tree);
  const Value copy = tree;
  EXPECT_EQ(WriteCompact(copy), text);
  EXPECT_TRUE(copy == tree);

  // A difference deep inside is found.
  Value changed = tree;
  Value *node = &changed;
  for (int level = 0; level < 250; ++level) {
    // Index 2 is where the loop above put the inner tree. The outermost object has n = 299, so 250
    // steps lead to the one with n = 49, well below the surface but not at the innermost leaf.
    node = &node->asObject().at("child").asArray()[2];
  }
  // One character changes and the shape stays the same, so only a comparison that really reaches
  // this level can tell the trees apart.
  node->asObject().at("z").asObject().at("k") = "w";
  EXPECT_FALSE(changed == tree);
  EXPECT_NE(WriteCompact(changed), text);
  // The short cases differ in length, in key and in kind; 1 and true must not be equal although
  // C++ would convert one to the other.
  EXPECT_TRUE(Value(Array{1, 2}) != Value(Array{1}));
  EXPECT_TRUE(Value(Object{{"a", 1}}) != Value(Object{{"b", 1}}));
  EXPECT_TRUE(Value(1) != Value(true));
}

TEST(JsonRead, GarbageAndTruncationGiveErrorsNotCrashes) {
  const std::string doc =
      R"({"a":[1,-2.5e-3,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{"c":{}},"d":[]})";
  ASSERT_TRUE(Parse(doc));
  // Covers every proper prefix, the empty one included. The document is an object whose last byte
  // closes it, so none of them can be complete; with a bare number such as 12 at the top, the
  // prefix 1 would be valid.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(doc.substr(0, n));
    auto result = Parse(doc.substr(0, n));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr(" at offset "));
  }

  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> byte(0, 255);
  // Mostly characters that mean something in JSON, plus three bytes from outside ASCII, so that
  // mutated text gets past the first byte and reaches the deeper states of the reader more often
  // than noise does.
  const std::string alphabet = "{}[],:\"\\u0123456789.eE+-tfnrl \t\n\xFF\xED\xA0";
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text = doc;
    // Mutate a few bytes of a valid document, or make pure noise.
    if (round % 3 == 0) {
      // Between 0 and 63 bytes, so empty input can come up too.
      text.assign(static_cast<std::size_t>(byte(rng) % 64), '\0');
      for (char &c : text) {
        c = static_cast<char>(byte(rng));
      }
    } else {
      // One to four replacements, which may hit the same position twice. `byte` reaches 255 and
      // the document is shorter than that, so any position can be picked.
      for (int i = 0; i < 1 + round % 4; ++i) {
        text[static_cast<std::size_t>(byte(rng)) % text.size()] = alphabet[pick(rng)];
      }
    }
    auto result = Parse(text);
    if (result) {
      // Whatever was accepted writes out and reads back to the same value.
      auto again = Parse(WriteCompact(*result));
      ASSERT_TRUE(again) << WriteCompact(*result);
      // Compares the written forms: writing, reading and writing again must give the same text,
      // whatever the mutation left in the document.
      EXPECT_EQ(WriteCompact(*again), WriteCompact(*result));
    } else {
      EXPECT_THAT(result.error().message(), HasSubstr(" at offset "));
    }
  }
}

TEST(JsonRead, LargeDocumentReadsCompletely) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) {
      text += ',';
    }
    text += R"({"id":)" + std::to_string(i) + R"(,"name":"incident \u00e9 number","v":[1.5,true]})";
  }
  text += "]";
  // Makes sure the generated text really is large; shortening the element above could otherwise
  // weaken the test unnoticed.
  ASSERT_GT(text.size(), 1000000u);
  auto value = Parse(text);
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->asArray().size(), 20000u);
  // The last id shows that the end of the array arrived intact and in order, not just that the
  // count is right.
  EXPECT_EQ(value->asArray().back().asObject().at("id").asNumber(), 19999);
  EXPECT_EQ(value->asArray()[7].asObject().at("name").asString(), "incident é number");
}

TEST(JsonOrdered, KeepsSourceOrderAndDuplicates) {
  auto doc = ParseOrdered(R"({"b":1, "API_URL":"x", "a":{"z":1,"y":2}, "api_url":"y", "b":null})");
  ASSERT_TRUE(doc) << doc.error().message();
  // Refers into `doc`, which has to stay alive and unchanged while the members are checked.
  const auto &members = doc->topLevelMembers;
  // Must be an ASSERT: the loop below uses the member index on `keys`, which has exactly five
  // entries.
  ASSERT_EQ(members.size(), 5u);
  const char *keys[] = {"b", "API_URL", "a", "api_url", "b"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].first, keys[i]);
  }
  EXPECT_EQ(members[0].second, Value(1));
  EXPECT_EQ(members[1].second, Value("x"));
  // Only the top level keeps its source order. The nested object had z before y and is an ordinary
  // value, so it is written with sorted keys.
  EXPECT_EQ(WriteCompact(members[2].second), R"({"y":2,"z":1})");
  EXPECT_TRUE(members[4].second.isNull());
  // The whole value is what Parse gives: later duplicates win.
  auto plain = Parse(R"({"b":1, "API_URL":"x", "a":{"z":1,"y":2}, "api_url":"y", "b":null})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(doc->value, *plain);
  EXPECT_TRUE(doc->value.asObject().at("b").isNull());
}

TEST(JsonOrdered, NonObjectsAndErrors) {
  // An object inside an array adds no top-level members, and an empty object has none to list, so
  // all four texts leave the list empty while the value itself is still read in full.
  for (const char *text : {"null", "[1,{\"a\":2}]", "\"s\"", "{}"}) {
    SCOPED_TRACE(text);
    auto doc = ParseOrdered(text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_TRUE(doc->topLevelMembers.empty());
    EXPECT_EQ(WriteCompact(doc->value), WriteCompact(*Parse(text)));
  }
  auto bad = ParseOrdered(R"({"api_key":"k"} trailing)");
  ASSERT_FALSE(bad);
  // The object takes bytes 0 to 14 and the space is byte 15, so the t is at 16. The member already
  // read does not make up for the text after it: the whole call fails.
  EXPECT_EQ(bad.error().message(), "invalid character 't' after top-level value at offset 16");
  // A number out of range is an error here as it is in Parse.
  EXPECT_FALSE(ParseOrdered(R"({"a":1e400})"));
}

} // namespace
} // namespace orvex::json
