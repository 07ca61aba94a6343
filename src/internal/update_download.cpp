// One download of an update, streamed from curl's standard output with a stall limit and a
// size cap, so that neither a silent server nor a huge answer can hold the update.
#include "internal/update.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace orvex {
namespace {

std::string seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s";
}

} // namespace

Status FetchStreamed(const std::string &curl, const std::string &url, const FetchLimits &limits,
                     const std::function<Status(std::string_view)> &each) {
  fs::Fd output;
  TRY_ASSIGN(
      process::Child child,
      process::Child::StartReading(curl, {"--fail", "--show-error", "-L", "-o", "-", url}, output));
  // Every way out below but the end of the output stops curl first; the child is then reaped.
  const auto stop = [&child](Error error) -> Status {
    child.Signal(SIGKILL);
    (void)child.Wait();
    return fail(std::move(error));
  };
  std::uint64_t received = 0;
  static constexpr std::size_t PieceSize = 64 * 1024;
  const auto buffer = std::make_unique<char[]>(PieceSize);
  for (;;) {
    pollfd ready{output.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(limits.stall.count()));
    if (polled < 0) {
      if (errno == EINTR) {
        continue;
      }
      return stop(Error::fromErrno("poll", errno));
    }
    if (polled == 0) {
      return stop(Error("the download stalled: nothing arrived for " + seconds(limits.stall)));
    }
    const ssize_t n = ::read(output.get(), buffer.get(), PieceSize);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return stop(Error::fromErrno("read from curl", errno));
    }
    if (n == 0) {
      break;
    }
    received += static_cast<std::uint64_t>(n);
    if (received > limits.maxBytes) {
      return stop(
          Error("the download is larger than " + std::to_string(limits.maxBytes) + " bytes"));
    }
    if (auto taken = each(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !taken) {
      return stop(std::move(taken).error());
    }
  }
  TRY_ASSIGN(const process::Termination termination, child.Wait());
  if (!termination.succeeded()) {
    return fail(process::TerminationError(termination));
  }
  return {};
}

} // namespace orvex
