#include "platform/url.hpp"

namespace orvex::url {

std::string Redacted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) {
      break;
    }
    const std::size_t start = scheme + 3;
    // Only "/" ends the search: a parser would stop at "?" or "#" too, but a password may hold
    // them, and masking too much here is harmless while masking too little is not.
    const std::size_t slash = text.find('/', start);
    const std::string_view authority = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
      out.append(text.substr(pos, start - pos));
      pos = start;
      continue;
    }
    out.append(text.substr(pos, start + colon + 1 - pos));
    out += "***";
    pos = start + at;
  }
  out.append(text.substr(pos));
  return out;
}

} // namespace orvex::url
