# Cross build of the library, its tests and its callers for Windows (64-bit, or 32-bit with
# VQX_WINDOWS_ARCH=i686 as in cmake/mingw-w64.cmake) with clang and lld
# against the mingw-w64 headers and runtime (GCC's POSIX-thread libstdc++) and the sysroot made
# by scripts/windows-sysroot.sh with cmake/mingw-w64.cmake, whose gcc-built static libraries lld
# links unchanged. clang writes CodeView and lld a PDB beside every DLL and program, named in
# its debug directory without a folder: the debuggers of Windows read it, not gcc's DWARF.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${VQX_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${VQX_MINGW_TRIPLE})

# mingw-w64's headers only: the sysroot /usr would bring the Linux headers in.
set(VQX_MINGW_ROOT /usr/${VQX_MINGW_TRIPLE})
execute_process(COMMAND ${VQX_MINGW_TRIPLE}-gcc-posix -dumpversion
                OUTPUT_VARIABLE VQX_MINGW_GCC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VQX_MINGW_GCC_DIR /usr/lib/gcc/${VQX_MINGW_TRIPLE}/${VQX_MINGW_GCC_VERSION})
set(CMAKE_C_FLAGS_INIT "--sysroot=${VQX_MINGW_ROOT} -gcodeview")
set(CMAKE_CXX_FLAGS_INIT
    "--sysroot=${VQX_MINGW_ROOT} -gcodeview -isystem ${VQX_MINGW_GCC_DIR}/include/c++ -isystem ${VQX_MINGW_GCC_DIR}/include/c++/${VQX_MINGW_TRIPLE}")
# -pdbaltpath:%_PDB%: the DLL names "VantQixRestClient.pdb", not the build machine's path.
set(vqx_link_flags "-fuse-ld=lld -L${VQX_MINGW_GCC_DIR} -static -static-libgcc -static-libstdc++ -Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB%")
# ASLR and DEP for every DLL and program of both architectures (lld's defaults, made explicit;
# 64-bit also gets high-entropy ASLR by default). No /SAFESEH on x86: lld refuses mingw-w64's
# own CRT objects with it, as they carry no SEH table.
string(APPEND vqx_link_flags " -Wl,--dynamicbase -Wl,--nxcompat")
# 32-bit x86 unwinds C++ exceptions with DWARF tables that gcc's crtbegin.o registers at start
# (64-bit uses the SEH tables, which need no registration). clang would link mingw-w64's empty
# crtbegin.o from the sysroot instead, and every throw would end in std::terminate: -B puts
# gcc's first.
if(VQX_WINDOWS_ARCH STREQUAL "i686")
  string(APPEND vqx_link_flags " -B${VQX_MINGW_GCC_DIR}")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${vqx_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${vqx_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${vqx_link_flags}")
unset(vqx_link_flags)
