/*
 * Defines the version and processor name, both fixed at compile time; a target outside the three
 * known ones stops the build.
 */
#include "internal/settings.hpp"

#ifndef ORVEX_VERSION
#define ORVEX_VERSION "dev"
#endif

namespace orvex {

const std::string_view Version = ORVEX_VERSION;

#if defined(__aarch64__)
const std::string_view Architecture = "arm64";
#elif defined(__x86_64__)
const std::string_view Architecture = "amd64";
#elif defined(__arm__)
const std::string_view Architecture = "arm";
#else
#error "unsupported target architecture"
#endif

} // namespace orvex
