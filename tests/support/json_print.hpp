// Values printed readably in failure output; deliberately independent of the JSON writer
// under test.
#pragma once

#include "platform/json.hpp"

#include <ostream>

namespace orvex::json {

// Calls itself for array elements and object members, so nesting of any depth prints on one line,
// as in {"a":[1,true]}. It sits in the namespace of Value because GoogleTest finds PrintTo by
// argument-dependent lookup.
inline void PrintTo(const Value &value, std::ostream *os) {
  switch (value.kind()) {
  case Value::Kind::Null:
    *os << "null";
    break;
  case Value::Kind::Bool:
    *os << (value.asBool() ? "true" : "false");
    break;
  case Value::Kind::Number:
    *os << value.asNumber();
    break;
  case Value::Kind::String:
    *os << '"' << value.asString() << '"';
    break;
  case Value::Kind::Array: {
    *os << '[';
    // Empty before the first element and a comma from then on, so [1,2] gets no leading or
    // trailing comma and an empty array prints as [].
    const char *separator = "";
    for (const Value &element : value.asArray()) {
      *os << separator;
      PrintTo(element, os);
      separator = ",";
    }
    *os << ']';
    break;
  }
  case Value::Kind::Object: {
    *os << '{';
    const char *separator = "";
    for (const auto &[key, member] : value.asObject()) {
      *os << separator << '"' << key << "\":";
      PrintTo(member, os);
      separator = ",";
    }
    *os << '}';
    break;
  }
  }
}

} // namespace orvex::json
