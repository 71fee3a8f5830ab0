# Cross-building the hosted programs and their tests for 64-bit ARM Linux
# with Debian's cross compiler, against the arm64 libraries of a multiarch
# install (GoogleTest and the C++ runtime in /usr/lib/aarch64-linux-gnu):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# CTest runs the test programs through qemu-aarch64; the programs they start
# in turn (qd, qdres) run through the kernel's binfmt handler for arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# pkg-config finds the arm64 libraries' files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
