# Cross-compiles for aarch64 Linux with Debian's GCC cross toolchain
# (g++-aarch64-linux-gnu), whose own sysroot holds glibc and libstdc++ for
# arm64. libsixel, libjpeg, libpng and zlib for arm64 come from Debian's
# packages extracted into a directory of their own, named by the environment
# variable TAVRINE_ARM64_ROOT (scripts/cross.sh makes it); the environment
# rather than a cache variable, so that CMake's compiler checks, which read
# this file again in a fresh project, see it too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT DEFINED ENV{TAVRINE_ARM64_ROOT})
  message(FATAL_ERROR "set TAVRINE_ARM64_ROOT to the directory holding the arm64 libraries")
endif()
set(arm64_root "$ENV{TAVRINE_ARM64_ROOT}")

# Only the arm64 .pc files, their paths prefixed with the directory they were
# extracted into; never the build machine's x86-64 ones.
set(ENV{PKG_CONFIG_LIBDIR} "${arm64_root}/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${arm64_root}")
# libjpeg's jconfig.h sits in the multiarch include directory, which the cross
# compiler searches only in its own sysroot; libpng's libz.so.1 is found at link
# time through -rpath-link, in /lib as zlib1g installs it.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${arm64_root}/usr/include/aarch64-linux-gnu")
set(CMAKE_SHARED_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${arm64_root}/usr/lib/aarch64-linux-gnu:${arm64_root}/lib/aarch64-linux-gnu")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")
