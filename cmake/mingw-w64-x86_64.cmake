# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
# FERROVEL_WINDEPS_PREFIX names the prefix that scripts/build-windows fills
# with the libraries Debian does not package for mingw.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)

if(NOT FERROVEL_WINDEPS_PREFIX AND DEFINED ENV{FERROVEL_WINDEPS_PREFIX})
  set(FERROVEL_WINDEPS_PREFIX $ENV{FERROVEL_WINDEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX} ${FERROVEL_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only into the cross prefix.
set(ENV{PKG_CONFIG_LIBDIR} "${FERROVEL_WINDEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained executable: the C and C++ runtimes and winpthreads are
# linked statically, so only the DLLs Windows itself provides are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
