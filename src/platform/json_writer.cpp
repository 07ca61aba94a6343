// The wire form: compact, keys in byte order, HTML-safe escaping and shortest round-trip
// numbers. The configuration file's writer shares the string escaping (AppendQuoted).
#include "platform/json.hpp"
#include "platform/unicode.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace orvex::json {
namespace {

// Escape for each ASCII byte: 0 = as is, 'u' = \u00xx, otherwise the letter after '\'.
constexpr auto Escapes = [] {
  // Zero-filled, so a byte not set below is copied as it is. The table ends at 0x7F: check that a
  // byte is below 0x80 before indexing with it.
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  // These replace the 'u' the loop has just stored, so they must come after it.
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

// Each round writes at most one value, then lets the innermost open container choose the next. A
// null current means there is nothing to write yet, only a container to resume. The stack holds
// pointers and iterators into root, which must stay unchanged meanwhile.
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
    // This reference stays valid because a push can happen only in the next round, once top is no
    // longer used.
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
      // Step past the child before it is written, so the array resumes at the following element
      // after a nested container closes.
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

} // namespace

std::string WriteCompact(const Value &value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void AppendQuoted(std::string &out, std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t size = text.size();
  // A lower bound: the text and its two quotes. Escapes may still make the string grow.
  out.reserve(out.size() + size + 2);
  out.push_back('"');
  std::size_t run = 0; // start of bytes still to be copied as they are
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      const char escape = Escapes[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      out.append(text.data() + run, i - run);
      out.push_back('\\');
      out.push_back(escape);
      if (escape == 'u') {
        out += "00";
        out.push_back(Hex[c >> 4]);
        out.push_back(Hex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    const std::size_t n = unicode::WellFormedLength(bytes + i, size - i);
    // Skip one byte only, so each stray byte gives its own replacement and a valid sequence right
    // after it survives.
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
      // Other well-formed sequences stay in the pending run and are copied unescaped.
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
  // Zero would fail the magnitude test below and come out in exponent form. Comparison ignores its
  // sign, hence signbit.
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
  // from_chars rejects a leading '+', so that is skipped, while a '-' is kept: "e-07" gives -7.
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
      // With exponent 3 there are 4 integer digits: 1500 has digits "15" and gains two zeros,
      // while 1234.5 has "12345" and is split after "1234".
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
      // For 0.0015 the digits are "15" and the exponent is -3, so two zeros follow the point.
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
  // Going through an int drops the padding of to_chars: 1.5e-07 is written as 1.5e-7.
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

} // namespace orvex::json
