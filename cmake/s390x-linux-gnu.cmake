# A big-endian 64-bit build (s390x) on an amd64 Debian machine, with the
# cross compiler g++-s390x-linux-gnu, against the sysroot that
# scripts/s390x-sysroot makes; ctest runs the programs under qemu-s390x.
#
#   scripts/s390x-sysroot build-s390x-sysroot
#   cmake --preset s390x
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

set(TORVIK_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-s390x-sysroot" CACHE PATH
    "The folder that scripts/s390x-sysroot made")
get_filename_component(TORVIK_SYSROOT "${TORVIK_SYSROOT}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${TORVIK_SYSROOT}/root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${TORVIK_SYSROOT}/root/usr/lib/s390x-linux-gnu")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L "${TORVIK_SYSROOT}/run")
