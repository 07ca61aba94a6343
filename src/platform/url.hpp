// URLs as they may appear in messages and records (platform layer: knows nothing of the program).
#pragma once

#include <string>
#include <string_view>

namespace orvex::url {

// `text` with the password of every URL's user information replaced by "***":
// "https://user:pass@host/x" gives "https://user:***@host/x". The user information ends at the
// last "@" before the first "/" after "://", so a "?" or "#" typed into a password is masked
// too. A text without a password comes back unchanged. Never fails.
std::string Redacted(std::string_view text);

} // namespace orvex::url
