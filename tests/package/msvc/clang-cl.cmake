# A Windows caller's toolchain without MSVC: clang-cl and lld-link for x86_64-pc-windows-msvc
# (i686-pc-windows-msvc with VQX_WINDOWS_ARCH=i686 in the environment), with Wine's Windows and
# Universal CRT headers and import libraries (Debian's libwine-dev) in place of the Windows SDK.
# A program built with it imports ucrtbase.dll, as MSVC's do.
set(CMAKE_SYSTEM_NAME Windows)
if("$ENV{VQX_WINDOWS_ARCH}" STREQUAL "i686")
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(vqx_msvc_target i686-pc-windows-msvc)
  # Wine's import libraries carry no SafeSEH tables. __chkstk (stack probes of big frames) is
  # in MSVC's runtime library; here Wine's ntdll exports it.
  set(vqx_msvc_link_flags "/machine:x86 /safeseh:no ntdll.lib")
else()
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(vqx_msvc_target x86_64-pc-windows-msvc)
  set(vqx_msvc_link_flags "/machine:x64")
endif()
find_program(VQX_CLANG_CL NAMES clang-cl clang-cl-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(VQX_LLD_LINK NAMES lld-link lld-link-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
set(CMAKE_C_COMPILER ${VQX_CLANG_CL})
set(CMAKE_LINKER ${VQX_LLD_LINK})
set(CMAKE_C_COMPILER_TARGET ${vqx_msvc_target})

set(vqx_wine_include /usr/include/wine/wine)
# /GS-: the stack-cookie helpers live in MSVC's own runtime library, which is not here.
set(CMAKE_C_FLAGS_INIT
    "/GS- /X -imsvc ${vqx_wine_include}/msvcrt -imsvc ${vqx_wine_include}/windows")
# CMake links the Windows libraries by their MSVC names (kernel32.lib, ...): VQX_MSVC_LIBS in
# the environment names a folder where those names lead to Wine's import libraries
# (tests/windows/msvc_caller_test.sh makes it). The UCRT replaces MSVC's default libraries.
if(NOT DEFINED ENV{VQX_MSVC_LIBS})
  message(FATAL_ERROR "VQX_MSVC_LIBS: the folder of MSVC-named import libraries")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${vqx_msvc_link_flags} /nodefaultlib /entry:mainCRTStartup /manifest:no /libpath:$ENV{VQX_MSVC_LIBS} ucrtbase.lib")
set(CMAKE_MT /bin/true)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
