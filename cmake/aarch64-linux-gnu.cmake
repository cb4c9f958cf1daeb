# Cross-compiles for aarch64 Linux with Debian's GCC cross toolchain
# (g++-aarch64-linux-gnu), whose own sysroot holds glibc and libstdc++ for
# arm64. libsixel for arm64 comes from Debian's packages extracted into a
# directory of their own, named by the environment variable
# TAVRINE_LIBSIXEL_ROOT (scripts/cross.sh makes it); the environment rather
# than a cache variable, so that CMake's compiler checks, which read this file
# again in a fresh project, see it too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT DEFINED ENV{TAVRINE_LIBSIXEL_ROOT})
  message(FATAL_ERROR "set TAVRINE_LIBSIXEL_ROOT to the directory holding libsixel for arm64")
endif()

# Only the arm64 libsixel.pc, its paths prefixed with the directory it was
# extracted into; never the build machine's x86-64 one.
set(ENV{PKG_CONFIG_LIBDIR} "$ENV{TAVRINE_LIBSIXEL_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "$ENV{TAVRINE_LIBSIXEL_ROOT}")
