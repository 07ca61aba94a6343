#include "internal/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <type_traits>

namespace orvex::json {

// Arrays of values must move, not copy, when they grow.
static_assert(std::is_nothrow_move_constructible_v<Value>);

namespace {

// Length of the well-formed UTF-8 sequence starting at p (at most n bytes), or 0 when the
// first byte does not start one. Overlong forms, surrogates and values above U+10FFFF are
// not well-formed.
std::size_t validUtf8Length(const unsigned char *p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) {
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    return cont(1) ? 2 : 0;
  }
  if (c == 0xE0) {
    return cont(1, 0xA0) && cont(2) ? 3 : 0;
  }
  if (c == 0xED) {
    return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  }
  if (c >= 0xE1 && c <= 0xEF) {
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c == 0xF0) {
    return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  }
  if (c >= 0xF1 && c <= 0xF3) {
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  if (c == 0xF4) {
    return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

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
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto kPlainStringByte = [] {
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
    while (pos_ < size && kPlainStringByte[bytes[pos_]]) {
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
      if (const std::size_t n = validUtf8Length(bytes + pos_, size - pos_); n > 0) {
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
      if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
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

// Writer.

// Escape for each ASCII byte: 0 = as is, 'u' = \u00xx, otherwise the letter after '\'.
constexpr auto kEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

void appendValue(std::string &out, const Value &root) {
  // Explicit stack so that deep documents cost no call stack.
  struct Open {
    const Value *container;
    std::size_t index;           // arrays
    Object::const_iterator next; // objects
  };
  std::vector<Open> stack;
  const Value *current = &root;
  while (true) {
    if (current != nullptr) {
      switch (current->kind()) {
      case Value::Kind::Null:
        out += "null";
        break;
      case Value::Kind::Bool:
        out += current->asBool() ? "true" : "false";
        break;
      case Value::Kind::Number:
        AppendNumber(out, current->asNumber());
        break;
      case Value::Kind::String:
        AppendQuoted(out, current->asString());
        break;
      case Value::Kind::Array:
        out.push_back('[');
        stack.push_back(Open{current, 0, {}});
        break;
      case Value::Kind::Object:
        out.push_back('{');
        stack.push_back(Open{current, 0, current->asObject().begin()});
        break;
      }
      current = nullptr;
    }
    if (stack.empty()) {
      return;
    }
    Open &top = stack.back();
    if (top.container->isArray()) {
      const Array &array = top.container->asArray();
      if (top.index == array.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.index > 0) {
        out.push_back(',');
      }
      current = &array[top.index++];
    } else {
      const Object &object = top.container->asObject();
      if (top.next == object.end()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next != object.begin()) {
        out.push_back(',');
      }
      AppendQuoted(out, top.next->first);
      out.push_back(':');
      current = &top.next->second;
      ++top.next;
    }
  }
}

bool isNonEmptyContainer(const Value &v) {
  return (v.isArray() && !v.asArray().empty()) || (v.isObject() && !v.asObject().empty());
}

Value emptyLike(const Value &v) {
  return v.isArray() ? Value(Array{}) : Value(Object{});
}

// Moves every non-empty container out of v's direct children, leaving empty shells behind.
void detachChildren(Value &v, std::vector<Value> &pending) {
  if (v.isArray()) {
    for (Value &e : v.asArray()) {
      if (isNonEmptyContainer(e)) {
        pending.push_back(std::move(e));
      }
    }
  } else if (v.isObject()) {
    for (auto &member : v.asObject()) {
      if (isNonEmptyContainer(member.second)) {
        pending.push_back(std::move(member.second));
      }
    }
  }
}

// Shallow trees (nearly all of them) are copied and destroyed by plain recursion, which is
// fastest; only below this many levels on the current thread does the heap stack take over.
constexpr int kRecursionLimit = 64;
thread_local int recursionDepth = 0;

} // namespace

Value::Value(const Value &other) {
  if (!isNonEmptyContainer(other)) {
    data_ = other.data_;
    return;
  }
  if (recursionDepth < kRecursionLimit) {
    ++recursionDepth;
    data_ = other.data_;
    --recursionDepth;
    return;
  }
  // Each job fills one destination container from its source; nested containers become
  // jobs of their own. Destinations stay put: arrays are reserved up front, map nodes never move.
  struct Job {
    const Value *from;
    Value *to;
  };
  std::vector<Job> jobs{{&other, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    if (job.from->isArray()) {
      const Array &source = job.from->asArray();
      Array &target = job.to->data_.emplace<Array>();
      target.reserve(source.size());
      for (const Value &e : source) {
        if (isNonEmptyContainer(e)) {
          target.push_back(emptyLike(e));
          jobs.push_back({&e, &target.back()});
        } else {
          target.push_back(e);
        }
      }
    } else {
      const Object &source = job.from->asObject();
      Object &target = job.to->data_.emplace<Object>();
      for (const auto &[key, e] : source) {
        if (isNonEmptyContainer(e)) {
          const auto it = target.emplace_hint(target.end(), key, emptyLike(e));
          jobs.push_back({&e, &it->second});
        } else {
          target.emplace_hint(target.end(), key, e);
        }
      }
    }
  }
}

Value &Value::operator=(const Value &other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::~Value() {
  if (!isNonEmptyContainer(*this)) {
    return;
  }
  if (recursionDepth < kRecursionLimit) {
    ++recursionDepth;
    data_.emplace<std::monostate>(); // the children die here, one level deeper
    --recursionDepth;
    return;
  }
  // Flatten the tree: each value taken off the list has its nested containers moved onto the
  // list before it dies, so no destructor ever sees more than one level below it.
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

bool operator==(const Value &a, const Value &b) {
  std::vector<std::pair<const Value *, const Value *>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x->kind() != y->kind()) {
      return false;
    }
    switch (x->kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      if (x->asBool() != y->asBool()) {
        return false;
      }
      break;
    case Value::Kind::Number:
      if (x->asNumber() != y->asNumber()) {
        return false;
      }
      break;
    case Value::Kind::String:
      if (x->asString() != y->asString()) {
        return false;
      }
      break;
    case Value::Kind::Array: {
      const Array &left = x->asArray();
      const Array &right = y->asArray();
      if (left.size() != right.size()) {
        return false;
      }
      for (std::size_t i = 0; i < left.size(); ++i) {
        stack.emplace_back(&left[i], &right[i]);
      }
      break;
    }
    case Value::Kind::Object: {
      const Object &left = x->asObject();
      const Object &right = y->asObject();
      if (left.size() != right.size()) {
        return false;
      }
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first) {
          return false;
        }
        stack.emplace_back(&l->second, &r->second);
      }
      break;
    }
    }
  }
  return true;
}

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

std::string WriteCompact(const Value &value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void AppendQuoted(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t size = text.size();
  out.reserve(out.size() + size + 2);
  out.push_back('"');
  std::size_t run = 0; // start of bytes still to be copied as they are
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      const char escape = kEscapes[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.push_back('\\');
      out.push_back(escape);
      if (escape == 'u') {
        out += "00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    const std::size_t n = validUtf8Length(bytes + i, size - i);
    if (n == 0) {
      out.append(text.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
    } else if (n == 3 && c == 0xE2 && bytes[i + 1] == 0x80 &&
               (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source.
      out.append(text.data() + run, i - run);
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
    } else {
      i += n;
    }
  }
  out.append(text.data() + run, size - run);
  out.push_back('"');
}

void AppendNumber(std::string &out, double number) {
  if (!std::isfinite(number)) {
    out += "null"; // no JSON form; the reader never produces these
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", then laid out by hand.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t ePos = sci.find('e');
  std::string_view mantissa = sci.substr(0, ePos);
  int exponent = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The significant digits without the decimal point.
  char digits[32];
  std::size_t count = 0;
  for (const char d : mantissa) {
    if (d != '.') {
      digits[count++] = d;
    }
  }
  const std::string_view all(digits, count);
  const double magnitude = std::fabs(number);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent >= 0) {
      const auto intDigits = static_cast<std::size_t>(exponent) + 1;
      if (count <= intDigits) {
        out.append(all);
        out.append(intDigits - count, '0');
      } else {
        out.append(all.substr(0, intDigits));
        out.push_back('.');
        out.append(all.substr(intDigits));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(all);
    }
    return;
  }
  out.append(all.substr(0, 1));
  if (count > 1) {
    out.push_back('.');
    out.append(all.substr(1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

const char *KindName(Value::Kind kind) {
  switch (kind) {
  case Value::Kind::Null:
    return "null";
  case Value::Kind::Bool:
    return "boolean";
  case Value::Kind::Number:
    return "number";
  case Value::Kind::String:
    return "string";
  case Value::Kind::Array:
    return "array";
  case Value::Kind::Object:
    return "object";
  }
  return "value";
}

} // namespace orvex::json
