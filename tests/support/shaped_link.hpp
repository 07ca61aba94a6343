// A slow uplink for tests: a private network namespace of the test's own whose loopback carries
// the packets toward chosen ports at a chosen rate, and every other packet (answers,
// acknowledgements) at full speed. The calling thread lives in the namespace while the object
// does, so servers it starts, clients it runs and children it forks all meet on its loopback.
#pragma once

#include <string>
#include <string_view>

namespace orvex::testing {

class ShapedLink {
public:
  // Why such a link cannot be made here (no `ip`, no `tc`, no privilege, no htb), or empty.
  static std::string Unavailable();

  // A new namespace with its loopback up, 1500-byte packets and no segmentation offload (so
  // the rate holds packet by packet). Throws when a command fails.
  ShapedLink();
  // The calling thread returns to the namespace it came from; the namespace is deleted.
  ~ShapedLink();
  ShapedLink(const ShapedLink &) = delete;
  ShapedLink &operator=(const ShapedLink &) = delete;

  // Packets to `port` on the loopback pass at `bytesPerSecond` at most; or to the port of a
  // server's `url` ("http://127.0.0.1:PORT...").
  void Shape(int port, unsigned bytesPerSecond);
  void ShapeTowards(const std::string &url, unsigned bytesPerSecond);

  const std::string &name() const { return name_; }

private:
  void inside(const std::vector<std::string> &command) const;

  std::string name_;
  int home_ = -1; // the thread's namespace before
  int classes_ = 0;
};

#define ORVEX_SKIP_WITHOUT_SHAPED_LINK()                                                           \
  do {                                                                                             \
    if (const std::string why = ::orvex::testing::ShapedLink::Unavailable(); !why.empty()) {       \
      GTEST_SKIP() << "needs a network namespace with a shaped link: " << why;                     \
    }                                                                                              \
  } while (false)

} // namespace orvex::testing
