#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace orvex::url {
namespace {

TEST(Redacted, MasksOnlyThePassword) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"https://user:pass@host", "https://user:***@host"},
      {"https://user:pass@host:8443/api?x=1#top", "https://user:***@host:8443/api?x=1#top"},
      {"https://user:@host", "https://user:***@host"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/x", "https://host/x"},
      {"https://host/a:b@c", "https://host/a:b@c"}, // "@" in the path is no user information
      {"https://user:p@ss:w@rd@host", "https://user:***@host"},
      {"https://user:p#a?ss@host/", "https://user:***@host/"},
      {"Put \"https://u:secret@h/api\": refused", "Put \"https://u:***@h/api\": refused"},
      {"http://a:b@x and http://c:d@y", "http://a:***@x and http://c:***@y"},
      {"://u:p@h", "://u:***@h"},
      {"no url at all", "no url at all"},
      {"", ""},
      {"https://", "https://"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Redacted(c.in), c.out);
    EXPECT_EQ(Redacted(Redacted(c.in)), c.out);
  }
}

} // namespace
} // namespace orvex::url
