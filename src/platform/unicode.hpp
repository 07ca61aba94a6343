// UTF-8 decoding and the few Unicode properties the program needs (case mapping, white space).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::unicode {

inline constexpr char32_t Replacement = 0xFFFD;

// Decodes the code point at `pos` and advances `pos`. An invalid or truncated sequence
// yields Replacement, advances by one byte and sets `valid` to false.
char32_t DecodeAt(std::string_view text, std::size_t &pos, bool &valid);

void AppendUtf8(std::string &out, char32_t codePoint);

// Length of the well-formed UTF-8 sequence starting at p (at most n bytes), or 0 when the
// first byte does not start one. Overlong forms, surrogates and values above U+10FFFF are
// not well-formed.
std::size_t WellFormedLength(const unsigned char *p, std::size_t n);

// Unicode White_Space: the ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t codePoint);

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t codePoint);

// Trims Unicode white space from both ends; invalid bytes are not white space.
std::string_view TrimSpace(std::string_view text);
inline bool IsBlank(std::string_view text) {
  return TrimSpace(text).empty();
}

// Simple (one-to-one) case mappings over all of Unicode; invalid bytes pass through.
std::string SimpleLower(std::string_view text);
std::string SimpleUpper(std::string_view text);

} // namespace orvex::unicode
