# Cross build for Windows with Debian's mingw-w64 (POSIX thread model): 64-bit, or 32-bit with
# -DVQX_WINDOWS_ARCH=i686 (or that in the environment). Everything is looked up in the sysroot
# made by scripts/windows-sysroot.sh, never in the Linux system: pass
# -DVQX_WINDOWS_SYSROOT=<folder> or set it in the environment.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT VQX_WINDOWS_ARCH)
  set(VQX_WINDOWS_ARCH "$ENV{VQX_WINDOWS_ARCH}")
endif()
if(NOT VQX_WINDOWS_ARCH)
  set(VQX_WINDOWS_ARCH x86_64)
endif()
if(NOT VQX_WINDOWS_ARCH MATCHES "^(x86_64|i686)$")
  message(FATAL_ERROR "VQX_WINDOWS_ARCH is x86_64 or i686, not ${VQX_WINDOWS_ARCH}")
endif()
set(VQX_MINGW_TRIPLE ${VQX_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR ${VQX_WINDOWS_ARCH})
set(CMAKE_C_COMPILER ${VQX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VQX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VQX_MINGW_TRIPLE}-windres)

if(NOT VQX_WINDOWS_SYSROOT AND DEFINED ENV{VQX_WINDOWS_SYSROOT})
  set(VQX_WINDOWS_SYSROOT "$ENV{VQX_WINDOWS_SYSROOT}")
endif()
# try_compile projects read this file again without the cache: hand the value on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VQX_WINDOWS_SYSROOT VQX_WINDOWS_ARCH)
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
