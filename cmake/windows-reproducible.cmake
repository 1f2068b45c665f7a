# Reproducible Windows binaries: the same commit built in two build folders against two
# sysroot caches gives the same DLL, programs and PDBs, byte for byte, and they name no folder
# of the build machine. One list for every Windows architecture the clang build makes.
#  - sources by paths relative to the source tree (__FILE__, CodeView, the PDB), the compiler's
#    working folder as ".";
#  - no time stamp in the PE header (lld's /Brepro: a hash of the image instead), relative
#    paths in the PDB resolved against "." rather than the link's working folder;
#  - clang 14 writes its whole command line into every object's CodeView (LF_BUILDINFO, which
#    lld copies into the PDB) and has no switch to leave it out: the compiler and the linker run
#    through cmake/windows-relative-paths.sh, which hands them the sysroot, the tools' headers
#    and the build folder as paths relative to the build folder (the first two through links
#    in it), so the recorded lines are the same in every build folder.
set(VQX_WINDOWS_REPRODUCIBLE_COMPILE_FLAGS
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" -ffile-compilation-dir=.)
set(VQX_WINDOWS_REPRODUCIBLE_LINK_FLAGS
    LINKER:--Xlink=-Brepro LINKER:--Xlink=-pdbsourcepath:.)
add_compile_options(${VQX_WINDOWS_REPRODUCIBLE_COMPILE_FLAGS})
add_link_options(${VQX_WINDOWS_REPRODUCIBLE_LINK_FLAGS})

# The sysroot and the tools' headers, by their given and their real paths, each reached
# through a link in the build folder.
set(vqx_relative_folders)
function(vqx_relative_folder path link)
  if(path)
    file(REAL_PATH "${path}" real_path)
    file(CREATE_LINK "${real_path}" "${PROJECT_BINARY_DIR}/${link}" SYMBOLIC)
    set(vqx_relative_folders ${vqx_relative_folders} "${path}" ${link} "${real_path}" ${link}
        PARENT_SCOPE)
  endif()
endfunction()
vqx_relative_folder("${VQX_WINDOWS_SYSROOT}" vqx-sysroot)
vqx_relative_folder("${VQX_TOOLS_HEADERS}" vqx-tools-headers)
set(vqx_launcher ${CMAKE_CURRENT_LIST_DIR}/windows-relative-paths.sh ${PROJECT_BINARY_DIR}
                 ${vqx_relative_folders} --)
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER ${vqx_launcher})
  set(CMAKE_${lang}_LINKER_LAUNCHER ${vqx_launcher})
endforeach()
unset(vqx_launcher)
unset(vqx_relative_folders)
