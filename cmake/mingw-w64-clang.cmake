# Cross build of the library, its tests and its callers for 64-bit Windows with clang and lld
# against the mingw-w64 headers and runtime (GCC's POSIX-thread libstdc++) and the sysroot made
# by scripts/windows-sysroot.sh with cmake/mingw-w64.cmake, whose gcc-built static libraries lld
# links unchanged. clang writes CodeView and lld a PDB beside every DLL and program, named in
# its debug directory without a folder: the debuggers of Windows read it, not gcc's DWARF.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)

# mingw-w64's headers only: the sysroot /usr would bring the Linux headers in.
set(VQX_MINGW_ROOT /usr/x86_64-w64-mingw32)
execute_process(COMMAND x86_64-w64-mingw32-gcc-posix -dumpversion
                OUTPUT_VARIABLE VQX_MINGW_GCC_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VQX_MINGW_GCC_DIR /usr/lib/gcc/x86_64-w64-mingw32/${VQX_MINGW_GCC_VERSION})
set(CMAKE_C_FLAGS_INIT "--sysroot=${VQX_MINGW_ROOT} -gcodeview")
set(CMAKE_CXX_FLAGS_INIT
    "--sysroot=${VQX_MINGW_ROOT} -gcodeview -isystem ${VQX_MINGW_GCC_DIR}/include/c++ -isystem ${VQX_MINGW_GCC_DIR}/include/c++/x86_64-w64-mingw32")
# -pdbaltpath:%_PDB%: the DLL names "VantQixRestClient.pdb", not the build machine's path.
set(vqx_link_flags "-fuse-ld=lld -L${VQX_MINGW_GCC_DIR} -static -static-libgcc -static-libstdc++ -Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${vqx_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${vqx_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${vqx_link_flags}")
unset(vqx_link_flags)
