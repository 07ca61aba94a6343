// Where updates come from and the key they must be signed with, fixed when the program is
// built. Nothing else lives in this file, so a test executable can link its own definitions
// of these two in place of this one (tests/CMakeLists.txt).
#include "internal/update.hpp"

#ifndef ORVEX_PACKAGE_BASE_URL
#define ORVEX_PACKAGE_BASE_URL                                                                     \
  "https://packages.example.invalid/api/packages/harbel/generic/dunmark-orvex-connect"
#endif
#ifndef ORVEX_UPDATE_PUBLIC_KEY
#define ORVEX_UPDATE_PUBLIC_KEY ""
#endif

namespace orvex {

const std::string_view PackageBaseUrl = ORVEX_PACKAGE_BASE_URL;
const std::string_view UpdatePublicKey = ORVEX_UPDATE_PUBLIC_KEY;

} // namespace orvex
