# A 32-bit x86 build on an amd64 Debian machine, with the cross compiler
# g++-i686-linux-gnu and the i386 multiarch libraries (libpng-dev:i386,
# zlib1g-dev:i386, libgtest-dev:i386). The programs run on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
