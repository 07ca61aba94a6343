#include "internal/instance_lock.hpp"

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvex {

Result<fs::Fd> LockInstance(const std::string &lockPath) {
  Result<fs::Fd> file = [&lockPath]() -> Result<fs::Fd> {
    TRY(fs::EnsureDir(paths::DirOf(lockPath)));
    return fs::Open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }();
  if (!file) {
    // Without the lock nothing keeps a second daemon away: better no daemon than every file
    // twice. The service manager starts it again.
    log::Err("Cannot take the daemon lock, the daemon does not start",
             {{"lock", lockPath}, {"error", file.error()}});
    return fail(file.error());
  }
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    const std::string written = fs::ReadFile(lockPath).value_or("");
    const std::string pid(unicode::TrimSpace(written));
    log::Err("Another orvex-connect daemon is already running",
             {{"pid", pid},
              {"lock", lockPath},
              {"hint", "stop it first: sudo systemctl stop orvex-connect, or kill " + pid}});
    return fail("locked");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file->get(), 0) == 0) {
    static_cast<void>(::pwrite(file->get(), pid.data(), pid.size(), 0));
  }
  return file;
}

} // namespace orvex
