#include "platform/unicode.hpp"

#include <utf8proc.h>

namespace orvex::unicode {

char32_t DecodeAt(std::string_view text, std::size_t &pos, bool &valid) {
  const auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(text.data() + pos);
  utf8proc_int32_t codePoint = 0;
  const auto length =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &codePoint);
  if (length <= 0) {
    valid = false;
    ++pos;
    return Replacement;
  }
  valid = true;
  pos += static_cast<std::size_t>(length);
  return static_cast<char32_t>(codePoint);
}

void AppendUtf8(std::string &out, char32_t codePoint) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), buffer);
  out.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(length));
}

bool IsSpace(char32_t c) {
  switch (c) {
  case ' ':
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsPrint(char32_t c) {
  if (c == ' ') {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_LO:
  case UTF8PROC_CATEGORY_MN:
  case UTF8PROC_CATEGORY_MC:
  case UTF8PROC_CATEGORY_ME:
  case UTF8PROC_CATEGORY_ND:
  case UTF8PROC_CATEGORY_NL:
  case UTF8PROC_CATEGORY_NO:
  case UTF8PROC_CATEGORY_PC:
  case UTF8PROC_CATEGORY_PD:
  case UTF8PROC_CATEGORY_PS:
  case UTF8PROC_CATEGORY_PE:
  case UTF8PROC_CATEGORY_PI:
  case UTF8PROC_CATEGORY_PF:
  case UTF8PROC_CATEGORY_PO:
  case UTF8PROC_CATEGORY_SM:
  case UTF8PROC_CATEGORY_SC:
  case UTF8PROC_CATEGORY_SK:
  case UTF8PROC_CATEGORY_SO:
    return true;
  default:
    return false;
  }
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    bool valid = true;
    if (const char32_t c = DecodeAt(text, next, valid); !valid || !IsSpace(c)) {
      break;
    }
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t next = begin;
    bool valid = true;
    const char32_t c = DecodeAt(text, next, valid);
    if (!valid || next != end || !IsSpace(c)) {
      break;
    }
    end = begin;
  }
  return text.substr(start, end - start);
}

namespace {

template <class Map> std::string mapCase(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    bool valid = true;
    const char32_t c = DecodeAt(text, pos, valid);
    if (!valid) {
      out.push_back(text[begin]);
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

} // namespace

std::string SimpleLower(std::string_view text) {
  return mapCase(text, utf8proc_tolower);
}
std::string SimpleUpper(std::string_view text) {
  return mapCase(text, utf8proc_toupper);
}

std::size_t WellFormedLength(const unsigned char *p, std::size_t n) {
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

} // namespace orvex::unicode
