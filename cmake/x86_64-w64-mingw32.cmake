# A 64-bit Windows build on an amd64 Debian machine, with the MinGW-w64 cross
# compiler of the POSIX thread model (g++-mingw-w64-x86-64-posix), against
# the static zlib, libpng and GoogleTest that scripts/windows-libraries makes;
# everything is linked statically, so torvik.exe needs no DLL beside it.
# ctest runs the programs under Wine through scripts/wine-run, in a Wine
# prefix of the build's own, with Wine's debugger off, so that a crash ends
# the run with a failure, and as nobody when run as root.
#
#   scripts/windows-libraries build-windows-libraries
#   cmake --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TORVIK_WINDOWS_LIBRARIES "${CMAKE_CURRENT_LIST_DIR}/../build-windows-libraries" CACHE PATH
    "The folder that scripts/windows-libraries made")
get_filename_component(TORVIK_WINDOWS_LIBRARIES "${TORVIK_WINDOWS_LIBRARIES}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${TORVIK_WINDOWS_LIBRARIES}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PNG_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" "${CMAKE_BINARY_DIR}/wine")
