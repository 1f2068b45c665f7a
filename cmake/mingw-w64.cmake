# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model). Everything is
# looked up in the sysroot made by scripts/windows-sysroot.sh, never in the Linux system:
# pass -DVQX_WINDOWS_SYSROOT=<folder> or set it in the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT VQX_WINDOWS_SYSROOT AND DEFINED ENV{VQX_WINDOWS_SYSROOT})
  set(VQX_WINDOWS_SYSROOT "$ENV{VQX_WINDOWS_SYSROOT}")
endif()
# try_compile projects read this file again without the cache: hand the value on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VQX_WINDOWS_SYSROOT)
if(VQX_WINDOWS_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH "${VQX_WINDOWS_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${VQX_WINDOWS_SYSROOT}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(OPENSSL_ROOT_DIR "${VQX_WINDOWS_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)

# One file to ship: the C and C++ runtimes' support code (libgcc, libstdc++, winpthread) is
# linked into every DLL and program, which then import only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
