# Reproducible Windows binaries: the same commit built in two build folders against two
# sysroot caches gives the same DLL, programs and PDBs, byte for byte, and they name no folder
# of the build machine. One list for every Windows architecture the clang build makes.
#  - sources by paths relative to the source tree (__FILE__, CodeView, the PDB), the compiler's
#    working folder as ".";
#  - no time stamp in the PE header (lld's /Brepro: a hash of the image instead), relative
#    paths in the PDB resolved against "." rather than the link's working folder;
#  - clang 14 writes its whole command line into every object's CodeView (LF_BUILDINFO, which
#    lld copies into the PDB) and has no switch to leave it out: the compiler and the linker run
#    through cmake/windows-relative-paths.sh, which hands them the sysroot and the build folder
#    as paths relative to the build folder (the sysroot through a link in it), so the recorded
#    lines are the same in every build folder.
set(VQX_WINDOWS_REPRODUCIBLE_COMPILE_FLAGS
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" -ffile-compilation-dir=.)
set(VQX_WINDOWS_REPRODUCIBLE_LINK_FLAGS
    LINKER:--Xlink=-Brepro LINKER:--Xlink=-pdbsourcepath:.)
add_compile_options(${VQX_WINDOWS_REPRODUCIBLE_COMPILE_FLAGS})
add_link_options(${VQX_WINDOWS_REPRODUCIBLE_LINK_FLAGS})

if(VQX_WINDOWS_SYSROOT)
  file(REAL_PATH "${VQX_WINDOWS_SYSROOT}" vqx_real_sysroot)
  file(CREATE_LINK "${vqx_real_sysroot}" "${PROJECT_BINARY_DIR}/vqx-sysroot" SYMBOLIC)
  set(vqx_launcher ${CMAKE_CURRENT_LIST_DIR}/windows-relative-paths.sh
                   ${PROJECT_BINARY_DIR} ${VQX_WINDOWS_SYSROOT} ${vqx_real_sysroot})
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${vqx_launcher})
    set(CMAKE_${lang}_LINKER_LAUNCHER ${vqx_launcher})
  endforeach()
  unset(vqx_launcher)
  unset(vqx_real_sysroot)
endif()
