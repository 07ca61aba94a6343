/*
 * Plays the service manager's side of systemd's notification protocol and checks what Notifier
 * sends to it. Manager binds a datagram socket, setEnvironment describes it in the variables a
 * service would inherit, and Notifier::FromEnvironment reads and clears them. Later tests build a
 * Notifier straight from an address to see how failures come back from Send and when they are
 * logged. The environment is shared by the whole process, so each test that reads it sets all
 * three variables first.
 */
#include "platform/fs.hpp"
#include "platform/notify.hpp"
#include "platform/process.hpp"
#include "support/log_records.hpp"
#include "support/testing.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A service manager's end: a datagram socket bound to a path or an abstract name.
class Manager {
public:
  // `address` as NOTIFY_SOCKET spells it.
  explicit Manager(const std::string &address)
      : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // The address must fit in sun_path. Zeroing the structure supplies the terminator that a path
    // needs.
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address.data(), address.size());
    const bool abstract = address.starts_with('@');
    if (abstract) {
      name.sun_path[0] = '\0';
    }
    // A path's length includes its terminator, an abstract name's must not, since every byte
    // counted is part of that name. So "/ab" adds 4 bytes to the offset, while "@ab" adds 3: the
    // zero byte put in place of the @, then a and b.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (abstract ? 0 : 1));
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr *>(&name), length) != 0) {
      ADD_FAILURE() << "bind " << address << ": " << std::strerror(errno);
    }
  }

  // The next datagram, whole, or nothing within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) const {
    pollfd readable{socket_.get(), POLLIN, 0};
    // A timeout of 0 ms only looks at what is already queued, which lets a test check that nothing
    // more was sent.
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    std::string buffer(64 * 1024, '\0');
    // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer. A
    // longer message is therefore refused below rather than returned cut short.
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

private:
  fs::Fd socket_;
};

// Sets the three variables the service manager passes (unset where nullptr) for one test.
void setEnvironment(const char *socket, const char *usec = nullptr, const char *pid = nullptr) {
  // All three are set or unset on each call, so no value from an earlier case leaks into the next.
  const std::pair<const char *, const char *> variables[] = {
      {"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", usec}, {"WATCHDOG_PID", pid}};
  for (const auto &[name, value] : variables) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
}

TEST(Notifier, MessagesArriveWholeAndInOrderAtPathAndAbstractSockets) {
  TempDir dir;
  // The process id keeps the abstract name apart from that of another test run at the same time,
  // as such names have no directory of their own.
  const std::string addresses[] = {
      dir / "notify",
      "@orvex-notify-test-" + std::to_string(::getpid()),
  };
  for (const std::string &address : addresses) {
    SCOPED_TRACE(address);
    const Manager manager(address);
    setEnvironment(address.c_str());

    const Notifier notifier = Notifier::FromEnvironment();

    EXPECT_TRUE(notifier.enabled());
    // Includes a message of two lines, which must arrive as one datagram, and one of 8007 bytes.
    const std::string messages[] = {
        "READY=1",
        "STATUS=Watching /home/pi/jsons and /home/pi/pdfs",
        "WATCHDOG=1",
        "STOPPING=1\nSTATUS=Shutting down",
        "STATUS=" + std::string(8000, 'x'),
    };
    for (const std::string &message : messages) {
      const Status sent = notifier.Send(message);
      EXPECT_TRUE(sent) << sent.error().message();
    }
    // The datagrams wait in the manager's socket, so they can be read after all the sends. One
    // receive per message shows that none was split or joined.
    for (const std::string &message : messages) {
      EXPECT_EQ(manager.receive(5s), message);
    }
    EXPECT_EQ(manager.receive(0ms), std::nullopt);
  }
}

TEST(Notifier, EnvironmentIsClearedSoChildrenNeverReport) {
  TempDir dir;
  const std::string address = dir / "notify";
  const Manager manager(address);
  const std::string pid = std::to_string(::getpid());
  setEnvironment(address.c_str(), "60000000", pid.c_str());

  const Notifier notifier = Notifier::FromEnvironment();

  EXPECT_TRUE(notifier.enabled());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
  EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  // The shell's ${NAME-none} prints none only for an unset variable. One left set but empty would
  // print nothing and fail the comparison.
  const auto child = process::RunCaptured(
      "/bin/sh", {"-c", "echo ${NOTIFY_SOCKET-none} ${WATCHDOG_USEC-none} ${WATCHDOG_PID-none}"},
      10s);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->out, "none none none\n");
  // A second reading finds nothing.
  EXPECT_FALSE(Notifier::FromEnvironment().enabled());
}

TEST(Notifier, WithoutSocketSendsNothingAndSucceeds) {
  // A watchdog interval without a socket must count for nothing, as there is nowhere to send the
  // keepalives.
  setEnvironment(nullptr, "60000000");

  const Notifier notifier = Notifier::FromEnvironment();

  EXPECT_FALSE(notifier.enabled());
  EXPECT_EQ(notifier.watchdogInterval(), std::nullopt);
  for (const char *message : {"READY=1", "WATCHDOG=1", "STOPPING=1"}) {
    const Status sent = notifier.Send(message);
    EXPECT_TRUE(sent) << sent.error().message();
  }
  // An empty address is treated like an unset one.
  setEnvironment("");
  EXPECT_FALSE(Notifier::FromEnvironment().enabled());
}

TEST(Notifier, WatchdogIntervalOnlyForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  // The interval is in microseconds, so 60000000 is 60 s. A missing or empty pid means no
  // restriction, while another pid or a word rules the interval out. The count must be plain
  // digits above zero: a unit, sign, leading blank or a number too large gives no interval, not a
  // partial reading.
  const struct {
    const char *usec;
    const char *pid;
    std::optional<std::chrono::microseconds> interval;
  } cases[] = {
      {"60000000", nullptr, 60s},
      {"60000000", self.c_str(), 60s},
      {"60000000", "", 60s},
      {"1500", self.c_str(), 1500us},
      {"60000000", other.c_str(), std::nullopt},
      {"60000000", "self", std::nullopt},
      {nullptr, self.c_str(), std::nullopt},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"60s", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {" 60", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + (c.usec ? c.usec : "(unset)") +
                 " WATCHDOG_PID=" + (c.pid ? c.pid : "(unset)"));
    // Set again for each case because FromEnvironment clears the variables. The socket need not
    // exist, as nothing is sent, but without an address there would be no interval at all.
    setEnvironment("/run/systemd/notify", c.usec, c.pid);
    EXPECT_EQ(Notifier::FromEnvironment().watchdogInterval(), c.interval);
  }
}

TEST(Notifier, UnusableAddressesAreReportedBySend) {
  TempDir dir;
  // The first two are well formed but nobody listens: a missing path and an unbound abstract name
  // fail with different errors. The last is a slash and 107 letters, 108 bytes, which leaves no
  // room for the terminator in Linux's 108-byte sun_path.
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {dir / "nobody", "notify " + dir / "nobody" + ": no such file or directory"},
      {"@orvex-notify-test-nobody-" + std::to_string(::getpid()),
       "notify @orvex-notify-test-nobody-" + std::to_string(::getpid()) + ": connection refused"},
      {"run/notify", "NOTIFY_SOCKET \"run/notify\" is neither an absolute path nor an abstract "
                     "socket name"},
      {"/" + std::string(107, 'x'),
       "NOTIFY_SOCKET \"/" + std::string(107, 'x') + "\" is too long for a socket address"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    const Notifier notifier(c.address);
    // A bad address still counts as enabled; the failure shows only when something is sent.
    EXPECT_TRUE(notifier.enabled());
    const Status sent = notifier.Send("READY=1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.message);
  }
}

TEST(Notifier, FirstReportThatCannotBeSentWarnsOnceForAllCopies) {
  TempDir dir;
  // Must exist before the first Send, as the warning is logged during that call.
  const testing::LogCapture log;
  const Notifier notifier(dir / "nobody");
  const Notifier copy = notifier; // the daemon and its health reporter hold the same one

  // Each of the three sends returns its failure to the caller; only the log record is limited to
  // one, across the original and its copy.
  EXPECT_FALSE(notifier.Send("STATUS=Watching 1 directory"));
  EXPECT_FALSE(copy.Send("READY=1"));
  EXPECT_FALSE(notifier.Send("WATCHDOG=1"));

  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg,
            "Cannot report to systemd, readiness, status and watchdog reports are lost");
  // The report attribute is the part of the first failed message before the equals sign, so
  // "STATUS=Watching 1 directory" gives STATUS.
  EXPECT_EQ(records[0].attrs, (testing::Attrs{{"report", "STATUS"},
                                              {"error", "notify " + dir / "nobody" +
                                                            ": no such file or directory"}}));

  // A notifier of its own warns again; one that reaches its manager never does.
  const Manager manager(dir / "manager");
  EXPECT_TRUE(Notifier(dir / "manager").Send("READY=1"));
  EXPECT_FALSE(Notifier(dir / "nobody").Send("WATCHDOG=1"));
  // The second record comes from the separately built notifier, though its address is the same as
  // before: the once-only rule is shared by copies, not by address.
  EXPECT_EQ(log.records().size(), 2u);
  EXPECT_EQ(log.records().back().attr("report"), "WATCHDOG");
}

} // namespace
} // namespace orvex
