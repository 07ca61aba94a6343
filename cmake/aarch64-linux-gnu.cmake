# Cross build for the Raspberry Pi (64-bit ARM, Raspberry Pi OS / Debian bookworm) on a Debian
# host with the arm64 libraries installed multiarch (scripts/install-arm64-deps).
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu and arch-specific
# headers in /usr/include/aarch64-linux-gnu, both under the ordinary root "/", beside the cross
# toolchain's own /usr/aarch64-linux-gnu. CMAKE_LIBRARY_ARCHITECTURE makes find_library and
# find_package look in the aarch64-linux-gnu directories, so x86-64 libraries are never taken;
# programs (the host's tools) are searched normally.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the arm64 .pc files (plus the architecture-independent ones).
find_program(ORVEX_CROSS_PKG_CONFIG aarch64-linux-gnu-pkg-config)
if(ORVEX_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${ORVEX_CROSS_PKG_CONFIG} CACHE FILEPATH "")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every test binary (and gtest discovery, which runs it with --gtest_list_tests) goes through
# the emulator. No -L: the arm64 loader and libraries are installed multiarch, where
# qemu-aarch64 finds them by the binary's own interpreter path. The emulated processor is the
# oldest 64-bit Pi's (Pi 3, Zero 2 W), so an instruction newer than ARMv8.0 fails the tests.
set(ORVEX_QEMU_CPU cortex-a53 CACHE STRING "Processor that qemu-aarch64 emulates for the tests")
find_program(ORVEX_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ORVEX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEX_QEMU_AARCH64} -cpu ${ORVEX_QEMU_CPU})
else()
  message(WARNING "qemu-aarch64 not found: the arm64 tests cannot run here")
endif()
