# Cross build for AArch64 Linux with Debian's cross compilers
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) against the arm64 multiarch
# libraries in /usr/lib/aarch64-linux-gnu (libdbus-1-dev:arm64,
# libiniparser-dev:arm64, libgtest-dev:arm64, ...; scripts/install-deps --cross).
#
# Programs built here run on this machine under qemu-user: CTest and
# gtest_discover_tests start every test binary through
# CMAKE_CROSSCOMPILING_EMULATOR. The arm64 loader and libraries live in the
# host's own multiarch root (/lib/ld-linux-aarch64.so.1,
# /usr/lib/aarch64-linux-gnu), so qemu needs no -L library prefix, and arm64
# programs that a test starts itself run the same way through binfmt_misc
# (scripts/cross-test registers qemu-aarch64 there).
#
# For a device's own toolchain and sysroot, start from a copy of this file
# (docs/building-and-testing.md, "A device's own toolchain and sysroot").

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUORVEL_TARGET_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${QUORVEL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_TARGET_TRIPLET}-g++)
# quorvel.o is joined with `ld -r`: it must be the target's linker.
find_program(CMAKE_LINKER NAMES ${QUORVEL_TARGET_TRIPLET}-ld REQUIRED)
find_program(CMAKE_STRIP NAMES ${QUORVEL_TARGET_TRIPLET}-strip)
find_program(CMAKE_OBJCOPY NAMES ${QUORVEL_TARGET_TRIPLET}-objcopy)
find_program(CMAKE_READELF NAMES ${QUORVEL_TARGET_TRIPLET}-readelf readelf)

# Libraries come from the arm64 multiarch directories, which the cross
# compiler reports as its implicit link directories; headers are
# architecture-independent (iniparser, gtest) or in the arm64 multiarch
# include directory that pkg-config names (dbus-arch-deps.h). The host's amd64
# directories are never searched, so nothing amd64 can be picked up by
# mistake. Programs (the emulator, readelf, dpkg-shlibdeps) are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_TARGET_TRIPLET})
list(APPEND CMAKE_SYSTEM_LIBRARY_PATH /usr/lib/${QUORVEL_TARGET_TRIPLET} /lib/${QUORVEL_TARGET_TRIPLET})
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config reads only the arm64 .pc files (and the arch-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORVEL_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(QUORVEL_QEMU NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU})
