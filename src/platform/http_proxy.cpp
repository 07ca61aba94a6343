// Which proxy curl takes from the environment for a URL, for error texts.
#include "platform/http_transfer.hpp"
#include "platform/url.hpp"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvex::http {
namespace {

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char &c : lower) {
    // The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
    // which a byte above 127 can be.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

std::string environment(const std::string &name) {
  const char *value = std::getenv(name.c_str());
  // An unset variable and an empty one look the same to callers, so proxyFor moves on to the next
  // name in both cases.
  return value == nullptr ? std::string() : std::string(value);
}

// The host of an "http://" or "https://" URL, lower case, without brackets or port.
std::string hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // Path and query go first, so that an '@' or ':' in them is not taken for the end of the user
  // info or the start of a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (rest.starts_with('[')) {
    // Handled before the port is cut off, since an IPv6 address has colons of its own:
    // "[::1]:8443" gives "::1".
    return lowered(rest.substr(1, rest.find(']') - 1));
  }
  return lowered(rest.substr(0, rest.find(':')));
}

// Whether a no_proxy list (names, ".suffix" or "*", separated by commas) exempts `host`.
bool exempted(std::string_view list, const std::string &host) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
      entry.remove_suffix(1);
    }
    if (entry == "*") {
      return true;
    }
    // Without its dot, ".example.com" exempts example.com itself as well as the names below it.
    if (entry.starts_with('.')) {
      entry.remove_prefix(1);
    }
    const std::string name = lowered(entry);
    // The character before the suffix must be a dot: "example.com" exempts "api.example.com"
    // (index 15 - 11 - 1 = 3 is '.') but not "myexample.com".
    if (!name.empty() && (host == name || (host.size() > name.size() && host.ends_with(name) &&
                                           host[host.size() - name.size() - 1] == '.'))) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string proxyFor(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    return {};
  }
  std::string noProxy = environment("no_proxy");
  if (noProxy.empty()) {
    noProxy = environment("NO_PROXY");
  }
  if (exempted(noProxy, hostOf(url))) {
    return {};
  }
  const std::string variable = lowered(url.substr(0, colon)) + "_proxy";
  std::string proxy = environment(variable);
  // HTTP_PROXY is left out because a CGI server fills it from a request's Proxy header.
  if (proxy.empty() && variable != "http_proxy") {
    std::string upper = variable;
    for (char &c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    proxy = environment(upper);
  }
  if (proxy.empty()) {
    proxy = environment("all_proxy");
  }
  if (proxy.empty()) {
    proxy = environment("ALL_PROXY");
  }
  // Masked here because finishDone puts the result into an error text.
  return url::Redacted(proxy);
}

} // namespace orvex::http
