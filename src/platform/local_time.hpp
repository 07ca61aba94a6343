// Times as a person at the station reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvex {

// `unixSeconds` in the local time zone as "2026-12-16 14:05:33".
std::string FormatLocalTime(std::int64_t unixSeconds);

// A wait or a limit in messages: "30 s" for whole seconds, "250 ms" otherwise.
std::string DurationText(std::chrono::milliseconds duration);

} // namespace orvex
