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
// The longest wait a busy server's Retry-After may ask for before the next attempt, and what
// one of its seconds lasts.
inline constexpr std::chrono::milliseconds LongestRetryAfter{5 * 60 * 1000};
inline constexpr std::chrono::milliseconds RetryAfterSecond{1000};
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
// Descriptors kept out of the engine's bounds under a limit on open files: the loop, the
// watches, the ledger, the lock, the log, the workers, and room to spare for a connection curl
// opens before it lets another go.
inline constexpr std::size_t ReservedDescriptors = 32;

// The bounds of one self-update download: the longest time without a byte arriving, and the
// largest build accepted (a real one is a few MiB).
inline constexpr std::chrono::milliseconds UpdateStallLimit{30000};
inline constexpr std::uint64_t MaxUpdateSize = 64 * 1024 * 1024;

// How long a file that its writer keeps open may hold back its upload.
inline constexpr std::chrono::minutes LongestOpenWrite{10};

// How many attempts one job makes before it gives up (and copies the file to quarantine).
inline constexpr int UploadAttempts = 5;
// After a job gave up in an outage, the file is tried again after the first wait, doubling
// up to the longest.
// Each wait is jittered (a random point between half and all of it), so that stations that lost
// the API at the same moment do not come back in step. While files wait, the one due first is
// probed after the probe wait, doubling with each probe up to the longest (jittered the same
// way); once a delivery gets through, every file waiting is tried within the catch-up spread, at
// random points of it, and the probe starts again from its first wait.
inline constexpr std::chrono::milliseconds RedeliveryFirstWait{60 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryLongestWait{30 * 60 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryProbeWait{10 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryLongestProbeWait{30 * 1000};
inline constexpr std::chrono::milliseconds RedeliveryCatchUpSpread{20 * 1000};

// How often a ledger that cannot be written is tried again, and one that could not be opened;
// how many changes kept in memory are written at once, whatever the loop round (a scan).
inline constexpr std::chrono::milliseconds LedgerWriteRetry{10 * 1000};
inline constexpr std::chrono::milliseconds LedgerReopenWait{60 * 1000};
inline constexpr std::size_t LedgerLargestBatch = 1024;
// How long a start waits for another process's lock on the ledger (a reader's moment) before it
// delivers from memory, writing what it learned once the lock is released.
inline constexpr std::chrono::milliseconds LedgerStartLockWait{5 * 1000};

// The daemon's health for the node exporter: the textfile directory of Debian's and Raspberry Pi
// OS's prometheus-node-exporter (the variable names another), the file's name, the shortest time
// between two reports while changes keep coming (after a few quick ones), how long changes must
// pause before what they changed is reported, and how many reports may follow each other at the
// pace of the pauses before the interval paces them.
inline constexpr std::string_view TextfileDir = "/var/lib/prometheus/node-exporter";
inline constexpr std::string_view TextfileDirVariable = "ORVEX_TEXTFILE_DIR";
inline constexpr std::string_view HealthFileName = "orvex-connect.prom";
inline constexpr std::chrono::milliseconds HealthInterval{10 * 1000};
inline constexpr std::chrono::milliseconds HealthSettle{500};
inline constexpr int HealthBurst = 5;

// How much of a file's last error `status` shows (code points): a rejection's message ends
// with the server's whole body.
inline constexpr std::size_t ShownErrorLength = 200;

// How far a file's times may lag the clock: the kernel stamps files from a coarse clock,
// updated on its ticks, which idle processors let slip by some.
inline constexpr std::int64_t FileTimeLagNs = 50'000'000;

// A key is a short line; a larger key file is the wrong file, and is not read into memory whole.
inline constexpr std::size_t MaxKeyFileBytes = 64 * 1024;

// An update's manifest and its signature are a few hundred bytes; more is not one of ours.
inline constexpr std::uint64_t MaxManifestSize = 4096;

inline constexpr std::string_view ConfigPath = "/etc/dunmark-orvex-connect.json";
// The delivery ledger's directory (state.db inside it).
inline constexpr std::string_view StateDir = "/var/lib/orvex-connect";
// The lock that keeps a second daemon from starting: on the runtime file system (a tmpfs that
// root can always write, whatever state the SD card under /var/lib is in), in a directory the
// daemon creates when the service manager has not.
inline constexpr std::string_view InstanceLockPath = "/run/orvex-connect/daemon.lock";
// Where changes the ledger has not taken yet are kept, so a crash of the process does not lose
// them (a reboot does).
inline constexpr std::string_view KeptChangesPath = "/run/orvex-connect/kept-changes";
// How long `resend` waits for a lock another process holds on the ledger, to open and to record.
inline constexpr std::chrono::milliseconds ResendLockWait{30 * 1000};
inline constexpr std::string_view ExecutablePath = "/usr/local/bin/orvex-connect";
inline constexpr std::string_view UnitName = "orvex-connect.service";
inline constexpr std::string_view UnitFilePath = "/etc/systemd/system/orvex-connect.service";
// The drop-in beside the unit with the service's readiness, watchdog and network ordering.
inline constexpr std::string_view DropInPath =
    "/etc/systemd/system/orvex-connect.service.d/orvex-connect.conf";

} // namespace orvex
