// The program's fixed settings: its version and target, timings, the upload engine's bounds
// and the paths it installs to. Internal functions take them as parameters, so tests pass others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex {

// The build's version, set by the ORVEX_VERSION build setting.
extern const std::string_view Version;

// "arm64" or "amd64": the processor the compiler targeted, so update fetches a runnable build.
extern const std::string_view Architecture;
inline constexpr std::string_view OperatingSystem = "linux";

inline constexpr std::chrono::milliseconds DebounceDuration{2000};
inline constexpr std::chrono::milliseconds UploadInitialDelay{1000};
// The longest wait a busy server's Retry-After may ask for before the next attempt.
inline constexpr std::chrono::milliseconds LongestRetryAfter{5 * 60 * 1000};
// The limits of one request: to connect, without any byte moving, and for the answer once the
// whole body was sent. Nothing bounds a request that keeps moving, however large its body.
inline constexpr std::chrono::milliseconds ConnectTimeLimit{30000};
inline constexpr std::chrono::milliseconds StallTimeLimit{30000};
inline constexpr std::chrono::milliseconds AnswerTimeLimit{30000};

// The upload engine's bounds: jobs reading, sending or copying at once (each holds one open
// file and one request in flight), connections to the API (kept alive; over HTTP/2 one carries
// every request), threads for blocking file work, the largest incident document that is
// parsed, and the incident documents held in memory by all jobs together (a job waits for
// room). A far-away API needs many requests in flight; memory and descriptors bound them.
inline constexpr std::size_t MaxActiveUploads = 64;
inline constexpr std::size_t MaxConnections = 32;
inline constexpr std::size_t WorkerThreads = 2;
inline constexpr std::uint64_t MaxIncidentSize = 16 * 1024 * 1024;
inline constexpr std::uint64_t MaxHeldIncidentBytes = 16 * 1024 * 1024;

// How long a file that its writer keeps open may hold back its upload.
inline constexpr std::chrono::minutes LongestOpenWrite{10};

inline constexpr std::string_view ConfigPath = "/etc/dunmark-orvex-connect.json";
// The delivery ledger's directory (state.db inside it).
inline constexpr std::string_view StateDir = "/var/lib/orvex-connect";
// The lock that keeps a second daemon from starting: on the runtime file system (a tmpfs that
// root can always write, whatever state the SD card under /var/lib is in), in a directory the
// daemon creates when the service manager has not.
inline constexpr std::string_view InstanceLockPath = "/run/orvex-connect/daemon.lock";
// Where changes the ledger has not taken yet are kept, so a crash of the process does not lose
// them (a reboot does).
inline constexpr std::string_view UnwrittenJournalPath = "/run/orvex-connect/unwritten";
// How long `resend` waits for a lock another process holds on the ledger, to open and to record.
inline constexpr std::chrono::milliseconds ResendLockWait{30 * 1000};
inline constexpr std::string_view ExecutablePath = "/usr/local/bin/orvex-connect";
inline constexpr std::string_view UnitName = "orvex-connect.service";
inline constexpr std::string_view UnitFilePath = "/etc/systemd/system/orvex-connect.service";
// The drop-in beside the unit with the service's readiness, watchdog and network ordering.
inline constexpr std::string_view DropInPath =
    "/etc/systemd/system/orvex-connect.service.d/orvex-connect.conf";

} // namespace orvex
