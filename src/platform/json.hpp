// A small JSON value with a strict reader and the two byte-exact writers the program needs.
#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::json {

class Value;
using Array = std::vector<Value>;
// Keys are unique; std::string compares as unsigned bytes, so iteration is in UTF-8 byte order.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default; // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double n) : data_(n) {}
  Value(int n) : data_(static_cast<double>(n)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char *s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // Copying, comparing and destroying walk the tree with a heap stack instead of recursion, so
  // a document at the depth limit cannot exhaust a thread's stack.
  Value(const Value &other);
  Value(Value &&) noexcept = default;
  Value &operator=(const Value &other);
  Value &operator=(Value &&) noexcept = default;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for the wrong kind is a programming error.
  bool asBool() const { return std::get<bool>(data_); }
  double asNumber() const { return std::get<double>(data_); }
  const std::string &asString() const { return std::get<std::string>(data_); }
  const Array &asArray() const { return std::get<Array>(data_); }
  Array &asArray() { return std::get<Array>(data_); }
  const Object &asObject() const { return std::get<Object>(data_); }
  Object &asObject() { return std::get<Object>(data_); }

  friend bool operator==(const Value &a, const Value &b);

private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

// "null", "boolean", "number", "string", "array" or "object", for messages.
const char *KindName(Value::Kind kind);

// Reads one JSON document: surrounding white space only, every number a double (out of range
// is an error), invalid UTF-8 in strings and lone surrogate escapes become U+FFFD, a later
// duplicate key wins, nesting deeper than MaxDepth is an error. Never throws.
inline constexpr int MaxDepth = 10000;
Result<Value> Parse(std::string_view text);

// One member of an object in source order, duplicates kept.
using Member = std::pair<std::string, Value>;

// The same reader, but the members of a top-level object are returned in source order with
// duplicates kept (the configuration decoder needs "last occurrence wins" across spellings).
// `value` holds the whole document as Parse would return it.
struct OrderedDocument {
  Value value;
  std::vector<Member> topLevelMembers; // filled only when value is an object
};
Result<OrderedDocument> ParseOrdered(std::string_view text);

// Compact wire form: keys in byte order at every depth, no white space, HTML-safe escaping,
// shortest round-trip numbers (plain between 1e-6 and 1e21, exponent form otherwise).
std::string WriteCompact(const Value &value);

// Appends one escaped JSON string literal (with its quotes) using the same escaping table.
void AppendQuoted(std::string &out, std::string_view text);

// Appends a number in the wire form described above.
void AppendNumber(std::string &out, double number);

} // namespace orvex::json
