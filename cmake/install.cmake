# Installation: the library with its SONAME, the public header, a CMake package
# (find_package(VantQixRestClient) -> VantQixRestClient::VantQixRestClient) and a pkg-config file,
# all in the component "library" (the tools are the component "tools", tools/CMakeLists.txt).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VQX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VantQixRestClient)

install(TARGETS VantQixRestClient EXPORT VantQixRestClientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(FILES include/VantQixRestClient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT library)
if(WIN32 AND VQX_DEF_FILE)
  # What MSVC and clang-cl callers link (the CMake package picks it for them).
  install(FILES ${VQX_DEF_FILE} $<TARGET_FILE_DIR:VantQixRestClient>/VantQixRestClient.lib
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
endif()
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The PDB that Windows debuggers find beside the DLL (lld writes it).
  install(FILES $<TARGET_FILE_DIR:VantQixRestClient>/VantQixRestClient.pdb
          DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
endif()
if(WIN32)
  # The short README of the zip (scripts/build-windows.sh packs the installed tree), for the
  # DLL's architecture.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VQX_README_BITS 32)
    set(VQX_README_MACHINE x86)
  else()
    set(VQX_README_BITS 64)
    set(VQX_README_MACHINE x64)
  endif()
  set(VQX_README_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/README-Windows.txt.in
                 ${CMAKE_CURRENT_BINARY_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README-Windows.txt DESTINATION . COMPONENT library)
endif()
# The project's license and the notices of what its binaries carry: share/doc on Linux, the
# zip's root on Windows. The notices name the versions this build links (on Windows the
# sysroot's), from the copyright files of their Debian packages.
if(WIN32)
  set(VQX_NOTICES_ARGS windows ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
                       ${VQX_WINDOWS_SYSROOT}/VERSIONS)
  set(VQX_NOTICES_DESTINATION .)
else()
  set(VQX_NOTICES_ARGS linux ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
  set(VQX_NOTICES_DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
set(VQX_NOTICES_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/scripts/third-party-notices.sh)
execute_process(COMMAND bash ${VQX_NOTICES_SCRIPT} ${VQX_NOTICES_ARGS} RESULT_VARIABLE vqx_notices_rc)
if(NOT vqx_notices_rc EQUAL 0)
  message(FATAL_ERROR "scripts/third-party-notices.sh failed (${vqx_notices_rc})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VQX_NOTICES_SCRIPT})
if(WIN32)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VQX_WINDOWS_SYSROOT}/VERSIONS)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
        DESTINATION ${VQX_NOTICES_DESTINATION} COMPONENT library)

install(EXPORT VantQixRestClientTargets NAMESPACE VantQixRestClient::
        DESTINATION ${VQX_CMAKE_DIR} COMPONENT library)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantQixRestClientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VantQixRestClientConfig.cmake INSTALL_DESTINATION ${VQX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VantQixRestClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantQixRestClientConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VantQixRestClientConfigVersion.cmake
        DESTINATION ${VQX_CMAKE_DIR} COMPONENT library)

# The way back from the pkg-config folder to the prefix (lib/pkgconfig or a multiarch one).
file(RELATIVE_PATH VQX_PC_PREFIX_FROM_PC_DIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/VantQixRestClient.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/VantQixRestClient.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VantQixRestClient.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
