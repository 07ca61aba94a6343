// The strict reader: one pass over the text with an explicit stack, so nesting costs no call
// stack and every failure names its offset.
#include "platform/json.hpp"
#include "platform/unicode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace orvex::json {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

void appendCodePoint(std::string &out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A byte as it appears in an error message: 'x', '\n', '\x00'.
std::string describeByte(unsigned char c) {
  switch (c) {
  case '\'':
    return "'\\''";
  case '\n':
    return "'\\n'";
  case '\r':
    return "'\\r'";
  case '\t':
    return "'\\t'";
  default:
    break;
  }
  if (c >= 0x20 && c < 0x7F) {
    return std::string{'\'', static_cast<char>(c), '\''};
  }
  static constexpr char Hex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', Hex[c >> 4], Hex[c & 0xF], '\''};
}

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto PlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) {
    table[c] = c != '"' && c != '\\';
  }
  return table;
}();

class Parser {
public:
  Parser(std::string_view text, std::vector<Member> *ordered) : text_(text), ordered_(ordered) {}

  Result<Value> run();

private:
  struct Frame {
    bool isObject;
    std::size_t firstItem; // arrays: where their elements start in items_
    Object object;
    std::string key; // objects: the member whose value is being read
  };

  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  std::unexpected<Error> failAt(std::string what, std::size_t offset) const {
    return fail(std::move(what) + " at offset " + std::to_string(offset));
  }
  std::unexpected<Error> unexpectedEnd() const {
    return failAt("unexpected end of JSON input", text_.size());
  }
  // At the current byte, or the end of input if there is none.
  std::unexpected<Error> invalidHere(std::string_view context) const {
    if (atEnd()) {
      return unexpectedEnd();
    }
    return failAt("invalid character " + describeByte(peek()) + " " + std::string(context), pos_);
  }

  Status parseString(std::string &out);
  Result<std::uint32_t> parseHex4();
  Result<Value> parseNumber();
  Status expectLiteral(std::string_view word);
  Status readKey(Frame &frame);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Member> *ordered_;
  // Elements of all open arrays, innermost last; an array is built at its exact size when it
  // closes instead of growing element by element.
  std::vector<Value> items_;
};

Result<std::uint32_t> Parser::parseHex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (atEnd()) {
      return unexpectedEnd();
    }
    const unsigned char c = peek();
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return invalidHere("in \\u hexadecimal character escape");
    }
    value = value * 16 + digit;
    ++pos_;
  }
  return value;
}

// Called with pos_ on the opening quote; leaves pos_ after the closing one.
Status Parser::parseString(std::string &out) {
  ++pos_;
  const auto *bytes = reinterpret_cast<const unsigned char *>(text_.data());
  const std::size_t size = text_.size();
  std::size_t run = pos_; // start of bytes still to be copied as they are
  while (true) {
    // Plain ASCII is by far the common case; copy it in runs.
    while (pos_ < size && PlainStringByte[bytes[pos_]]) {
      ++pos_;
    }
    if (pos_ >= size) {
      return unexpectedEnd();
    }
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return invalidHere("in string literal");
    }
    if (c >= 0x80) {
      if (const std::size_t n = unicode::WellFormedLength(bytes + pos_, size - pos_); n > 0) {
        pos_ += n;
      } else {
        // Each byte that does not belong to a well-formed sequence becomes one U+FFFD.
        out.append(text_.data() + run, pos_ - run);
        out.append(kReplacementUtf8);
        run = ++pos_;
      }
      continue;
    }
    // A backslash escape.
    out.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (atEnd()) {
      return unexpectedEnd();
    }
    const char escape = text_[pos_];
    switch (escape) {
    case '"':
    case '\\':
    case '/':
      out.push_back(escape);
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      ++pos_;
      TRY_ASSIGN(std::uint32_t cp, parseHex4());
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate combines only with an immediately following low one; otherwise it
        // stands alone and the next escape is read on its own.
        if (pos_ + 1 < size && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
          const std::size_t save = pos_;
          pos_ += 2;
          TRY_ASSIGN(std::uint32_t low, parseHex4());
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            pos_ = save;
            cp = 0xFFFD;
          }
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      appendCodePoint(out, cp);
      run = pos_;
      continue;
    }
    default:
      return invalidHere("in string escape code");
    }
    run = ++pos_;
  }
}

Result<Value> Parser::parseNumber() {
  const std::size_t start = pos_;
  auto digits = [&] {
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      ++pos_;
    }
  };
  auto isDigit = [&] { return !atEnd() && peek() >= '0' && peek() <= '9'; };
  if (peek() == '-') {
    ++pos_;
  }
  if (!isDigit()) {
    return invalidHere("in numeric literal");
  }
  if (peek() == '0') {
    ++pos_; // a leading zero stands alone; what follows is judged by the caller
  } else {
    digits();
  }
  if (!atEnd() && peek() == '.') {
    ++pos_;
    if (!isDigit()) {
      return invalidHere("after decimal point in numeric literal");
    }
    digits();
  }
  if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!atEnd() && (peek() == '+' || peek() == '-')) {
      ++pos_;
    }
    if (!isDigit()) {
      return invalidHere("in exponent of numeric literal");
    }
    digits();
  }
  const char *first = text_.data() + start;
  const char *last = text_.data() + pos_;
  // Integers of up to 15 digits are exact in a double; they are most numbers in practice.
  if (const bool negative = *first == '-'; last - first - negative <= 15) {
    double whole = 0;
    const char *p = first + negative;
    for (; p != last && *p >= '0' && *p <= '9'; ++p) {
      whole = whole * 10 + (*p - '0');
    }
    if (p == last) {
      return Value(negative ? -whole : whole);
    }
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow the same way as overflow. A number whose first significant
    // digit lies before the decimal point (after applying the exponent) is too large;
    // anything else is too small for a double and reads as zero.
    const std::string_view literal(first, static_cast<std::size_t>(last - first));
    const std::size_t mantissaEnd = std::min(literal.find_first_of("eE"), literal.size());
    long long exponent = 0;
    if (mantissaEnd < literal.size()) {
      std::string_view e = literal.substr(mantissaEnd + 1);
      const bool negative = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
        e.remove_prefix(1);
      }
      // Clamp: anything beyond this is far outside the double range either way.
      for (const char d : e) {
        exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000);
      }
      if (negative) {
        exponent = -exponent;
      }
    }
    // Position of the first significant digit relative to the decimal point.
    long long intDigits = 0;
    bool seenPoint = false;
    bool significant = false;
    for (std::size_t i = 0; i < mantissaEnd; ++i) {
      const char d = literal[i];
      if (d == '-') {
        continue;
      }
      if (d == '.') {
        seenPoint = true;
        continue;
      }
      if (!significant && d != '0') {
        significant = true;
        if (seenPoint) {
          break;
        }
      }
      if (significant && !seenPoint) {
        ++intDigits;
      } else if (!significant && seenPoint) {
        --intDigits;
      }
    }
    if (significant && intDigits + exponent > 0) {
      std::string shown(literal.substr(0, 40));
      if (literal.size() > 40) {
        shown += "...";
      }
      return failAt("number " + shown + " out of range", start);
    }
    value = literal.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return failAt("invalid number", start);
  }
  return Value(value);
}

Status Parser::expectLiteral(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
    if (atEnd()) {
      return unexpectedEnd();
    }
    if (text_[pos_] != word[i]) {
      return invalidHere("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  return {};
}

// Reads `"key" :` after '{' or ',' into frame.key and leaves pos_ at the value.
Status Parser::readKey(Frame &frame) {
  skipSpace();
  if (atEnd() || peek() != '"') {
    return invalidHere("looking for beginning of object key string");
  }
  frame.key.clear();
  TRY(parseString(frame.key));
  skipSpace();
  if (atEnd() || peek() != ':') {
    return invalidHere("after object key");
  }
  ++pos_;
  return {};
}

// Iterative: containers under construction live on a heap stack, so nesting depth costs no
// call stack and a failure part-way frees everything without deep recursion.
Result<Value> Parser::run() {
  std::vector<Frame> stack;
  Value value;
  while (true) {
    // Read one value, or open a container and go round again for its first element.
    skipSpace();
    if (atEnd()) {
      return unexpectedEnd();
    }
    const unsigned char c = peek();
    if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<std::size_t>(MaxDepth)) {
        return failAt("exceeded max depth", pos_);
      }
      ++pos_;
      const bool isObject = c == '{';
      stack.push_back(Frame{isObject, items_.size(), {}, {}});
      skipSpace();
      if (!atEnd() && peek() == (isObject ? '}' : ']')) {
        ++pos_;
        value = isObject ? Value(Object{}) : Value(Array{});
        stack.pop_back();
      } else if (isObject) {
        TRY(readKey(stack.back()));
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      std::string s;
      TRY(parseString(s));
      value = Value(std::move(s));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      TRY_ASSIGN(value, parseNumber());
    } else if (c == 't') {
      TRY(expectLiteral("true"));
      value = Value(true);
    } else if (c == 'f') {
      TRY(expectLiteral("false"));
      value = Value(false);
    } else if (c == 'n') {
      TRY(expectLiteral("null"));
      value = Value();
    } else {
      return invalidHere("looking for beginning of value");
    }

    // Hand the finished value to its container; close containers as long as they end here.
    while (true) {
      if (stack.empty()) {
        skipSpace();
        if (!atEnd()) {
          return invalidHere("after top-level value");
        }
        return value;
      }
      Frame &frame = stack.back();
      skipSpace();
      if (frame.isObject) {
        if (ordered_ != nullptr && stack.size() == 1) {
          ordered_->emplace_back(frame.key, value);
        }
        frame.object.insert_or_assign(std::move(frame.key), std::move(value));
        if (!atEnd() && peek() == ',') {
          ++pos_;
          TRY(readKey(frame));
          break;
        }
        if (atEnd() || peek() != '}') {
          return invalidHere("after object key:value pair");
        }
      } else {
        items_.push_back(std::move(value));
        if (!atEnd() && peek() == ',') {
          ++pos_;
          break;
        }
        if (atEnd() || peek() != ']') {
          return invalidHere("after array element");
        }
      }
      ++pos_;
      if (frame.isObject) {
        value = Value(std::move(frame.object));
      } else {
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.firstItem);
        value = Value(Array(std::make_move_iterator(first), std::make_move_iterator(items_.end())));
        items_.erase(first, items_.end());
      }
      stack.pop_back();
    }
  }
}

} // namespace

Result<Value> Parse(std::string_view text) {
  return Parser(text, nullptr).run();
}

Result<OrderedDocument> ParseOrdered(std::string_view text) {
  OrderedDocument document;
  TRY_ASSIGN(document.value, Parser(text, &document.topLevelMembers).run());
  if (!document.value.isObject()) {
    document.topLevelMembers.clear();
  }
  return document;
}

} // namespace orvex::json
