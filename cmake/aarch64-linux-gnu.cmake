# A 64-bit Arm build (aarch64) on an amd64 Debian machine, with the
# cross compiler g++-aarch64-linux-gnu, against the sysroot that
# scripts/aarch64-sysroot makes; ctest runs the programs under qemu-aarch64.
#
#   scripts/aarch64-sysroot build-aarch64-sysroot
#   cmake --preset aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(TORVIK_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-aarch64-sysroot" CACHE PATH
    "The folder that scripts/aarch64-sysroot made")
get_filename_component(TORVIK_SYSROOT "${TORVIK_SYSROOT}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${TORVIK_SYSROOT}/root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${TORVIK_SYSROOT}/root/usr/lib/aarch64-linux-gnu")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${TORVIK_SYSROOT}/run")
