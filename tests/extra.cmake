# Checks of the library as its callers see it: record layouts from C, the export list, and
# the installed package used from C (pkg-config) and C++ (find_package).

add_executable(record_layout_test ${CMAKE_CURRENT_SOURCE_DIR}/layout/record_layout_test.c)
set_target_properties(record_layout_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                    C_EXTENSIONS OFF)
target_include_directories(record_layout_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(record_layout_test PRIVATE -Wall -Wextra -pedantic -Werror)
add_test(NAME record_layout_test COMMAND record_layout_test)

# The house conventions a compiler does not check (scripts/check-conventions.py), among them no
# std::call_once in the library: it keeps native TLS on Windows (clang's CodeView cannot describe
# an emulated thread_local), while libstdc++'s std::call_once keeps its state in emulated TLS
# there. The second test shows the checker catching each kind of finding in trees of its own.
set(conventions_checker ${PROJECT_SOURCE_DIR}/scripts/check-conventions.py)
add_test(NAME conventions_test COMMAND ${conventions_checker} ${PROJECT_SOURCE_DIR})
add_test(NAME conventions_checker_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/conventions/check_conventions_test.py
                 ${conventions_checker})

if(WIN32)
  # The DLL's PE tables, and C and C++ callers built against the installed package
  # (scripts/build-windows.sh installs it into CMAKE_INSTALL_PREFIX before the tests run).
  math(EXPR vqx_windows_bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(dll_check ${CMAKE_CURRENT_SOURCE_DIR}/package/check_windows_dll.sh)
  add_test(NAME exports_test COMMAND ${dll_check} exports $<TARGET_FILE:VantQixRestClient>
                                     ${PROJECT_SOURCE_DIR}/include/VantQixRestClient.h)
  add_test(NAME imports_test COMMAND ${dll_check} imports $<TARGET_FILE:VantQixRestClient>)
  # ASLR and DEP on what ships and on a program of the build.
  set(hardened_files $<TARGET_FILE:VantQixRestClient> $<TARGET_FILE:record_layout_test>)
  if(VQX_BUILD_TOOLS)
    list(APPEND hardened_files $<TARGET_FILE:vqx> $<TARGET_FILE:vqx-emulator>)
  endif()
  add_test(NAME hardening_test COMMAND ${dll_check} hardening ${hardened_files})
  set(installed_dll ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/VantQixRestClient.dll)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # What the shipped DLL tells a debugger: the name of its PDB, and a crash's backtrace.
    add_test(NAME pdb_test COMMAND ${dll_check} pdb ${installed_dll})
    add_executable(crash_caller ${CMAKE_CURRENT_SOURCE_DIR}/windows/crash_caller.c)
    target_link_libraries(crash_caller PRIVATE VantQixRestClient)
    set_target_properties(crash_caller PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
    target_compile_options(crash_caller PRIVATE -Wall -Wextra -Werror)
    add_test(NAME crash_test
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/crash_test.sh $<TARGET_FILE:crash_caller>
                     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
    set_tests_properties(crash_test PROPERTIES TIMEOUT 300)
  endif()
  # The version resource as installers read it, from the installed DLL.
  add_executable(version_reader ${CMAKE_CURRENT_SOURCE_DIR}/windows/version_reader.c)
  target_link_libraries(version_reader PRIVATE version)
  set_target_properties(version_reader PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_compile_options(version_reader PRIVATE -Wall -Wextra -Werror)
  add_test(NAME version_test COMMAND version_reader "Z:${installed_dll}" ${PROJECT_VERSION})
  # The OpenSSL folders compiled into the DLL and the tools (the sysroot's libcrypto).
  add_executable(openssl_dirs ${CMAKE_CURRENT_SOURCE_DIR}/windows/openssl_dirs.c)
  target_link_libraries(openssl_dirs PRIVATE OpenSSL::Crypto)
  target_compile_options(openssl_dirs PRIVATE -Wall -Wextra -Werror)
  add_test(NAME openssl_dirs_test COMMAND openssl_dirs)
  set(installed_bin ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
  set(installed_programs ${installed_dll})
  if(VQX_BUILD_TOOLS)
    list(APPEND installed_programs ${installed_bin}/vqx.exe ${installed_bin}/vqx-emulator.exe)
    # The tools' version resources and application manifest, as Windows loads them.
    foreach(tool vqx vqx-emulator)
      add_test(NAME ${tool}_version_test
               COMMAND version_reader "Z:${installed_bin}/${tool}.exe" ${PROJECT_VERSION} ${tool}.exe)
    endforeach()
    include(${PROJECT_SOURCE_DIR}/cmake/windows-tool-resources.cmake)
    add_executable(manifest_reader ${CMAKE_CURRENT_SOURCE_DIR}/windows/manifest_reader.c)
    vqx_tool_resources(manifest_reader "VantQixRestClient manifest test")
    target_compile_options(manifest_reader PRIVATE -Wall -Wextra -Werror)
    add_test(NAME manifest_test COMMAND manifest_reader "Z:${installed_bin}/vqx.exe"
                                        "Z:${installed_bin}/vqx-emulator.exe")
  endif()
  # No folder of the build machine in what ships: the sysroot, its cache, the tools' headers,
  # the build and source folders (in __FILE__ of libcurl or the library, say).
  set(build_paths ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  foreach(path IN ITEMS "${VQX_WINDOWS_SYSROOT}" "${VQX_TOOLS_HEADERS}")
    if(path)
      file(REAL_PATH "${path}" real_path)
      get_filename_component(cache_dir "${real_path}" DIRECTORY)
      list(APPEND build_paths ${path} ${real_path} ${cache_dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES build_paths)
  add_test(NAME build_paths_test COMMAND ${dll_check} paths ${installed_programs} -- ${build_paths})
  # The DLL and its PDB built once more, in another folder against another cache: the same
  # bytes (the cheap form of scripts/check-windows-reproducible.sh).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VQX_WINDOWS_SYSROOT AND VQX_TOOLS_HEADERS)
    add_test(NAME reproducible_test
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-windows-reproducible.sh --library
                     ${PROJECT_BINARY_DIR} ${VQX_WINDOWS_SYSROOT} ${VQX_TOOLS_HEADERS})
    set_tests_properties(reproducible_test PROPERTIES TIMEOUT 900)
  endif()
  # The allocator behind UserCapabilitiesView's release rule, from lld's link map.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VQX_LINK_MAP)
    add_test(NAME allocator_test
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_allocator.sh ${VQX_LINK_MAP}
                     $<TARGET_FILE:VantQixRestClient>
                     ${PROJECT_BINARY_DIR}/CMakeFiles/vqx_objects.dir)
  endif()
  # A caller built the MSVC way (clang for x86_64-pc-windows-msvc, lld-link, the UCRT) against
  # the installed package and VantQixRestClient.lib, and a clang-cl CMake consumer of it.
  add_test(NAME msvc_caller_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/msvc_caller_test.sh ${CMAKE_INSTALL_PREFIX}
                   ${CMAKE_CURRENT_BINARY_DIR}/msvc_caller)
  set_tests_properties(msvc_caller_test PROPERTIES TIMEOUT 300)
  # The signing step, with a certificate made for the test.
  add_test(NAME signing_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/signing_test.sh ${CMAKE_INSTALL_PREFIX}
                   ${CMAKE_CURRENT_BINARY_DIR}/signing)
  set_tests_properties(signing_test PROPERTIES TIMEOUT 300)
  # The zip for Windows developers, unpacked into a fresh folder.
  add_test(NAME package_zip_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/package_zip_test.sh
                   ${PROJECT_BINARY_DIR}/VantQixRestClient-${PROJECT_VERSION}-win${vqx_windows_bits}.zip
                   ${CMAKE_CURRENT_BINARY_DIR}/package_zip)
  set_tests_properties(package_zip_test PROPERTIES TIMEOUT 300)
  add_test(NAME package_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/run_windows_package_test.sh
                   ${CMAKE_INSTALL_PREFIX} ${CMAKE_CURRENT_BINARY_DIR}/package
                   ${VQX_WINDOWS_SYSROOT}/VERSIONS)
  set_tests_properties(package_test PROPERTIES TIMEOUT 300)

  # terminateCCApiServer (Toolhelp) on Windows processes, inside a PID namespace of its own.
  add_executable(vqx_sleeper ${CMAKE_CURRENT_SOURCE_DIR}/windows/sleeper.c)
  add_executable(terminate_driver ${CMAKE_CURRENT_SOURCE_DIR}/windows/terminate_driver.c)
  target_link_libraries(terminate_driver PRIVATE VantQixRestClient)
  foreach(program vqx_sleeper terminate_driver)
    set_target_properties(${program} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
    target_compile_options(${program} PRIVATE -Wall -Wextra -Werror)
  endforeach()
  add_test(NAME terminate_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/terminate_test.sh
                   $<TARGET_FILE:vqx_sleeper> $<TARGET_FILE:terminate_driver>
                   $<TARGET_FILE_DIR:VantQixRestClient>)
  set_tests_properties(terminate_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

  # Not a test: shows the C runtime's Turkish casing under Wine (transport_test's skipped case).
  add_executable(turkish_tolower ${CMAKE_CURRENT_SOURCE_DIR}/windows/turkish_tolower.c)
  set_target_properties(turkish_tolower PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_compile_options(turkish_tolower PRIVATE -Wall -Wextra -Werror)

  # The scripts build their callers for the DLL's architecture (x86_64 or i686).
  get_property(windows_tests DIRECTORY PROPERTY TESTS)
  set_property(TEST ${windows_tests} APPEND PROPERTY ENVIRONMENT
               VQX_WINDOWS_ARCH=${CMAKE_SYSTEM_PROCESSOR})
  return()
endif()

add_test(NAME exports_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_exports.sh
                 $<TARGET_FILE:VantQixRestClient> ${PROJECT_SOURCE_DIR}/include/VantQixRestClient.h)

# The library, a test program and the command-line tool: immediate binding and full RELRO.
set(hardened_files $<TARGET_FILE:VantQixRestClient> $<TARGET_FILE:record_layout_test>)
if(VQX_BUILD_TOOLS)
  list(APPEND hardened_files $<TARGET_FILE:vqx>)
endif()
add_test(NAME hardening_test
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/check_hardening.sh ${hardened_files})

# The consumers are plain programs; a sanitizer build's library would need the sanitizer
# runtime in them too, so the package is checked in the normal build only.
if(NOT VQX_SANITIZE)
  add_test(NAME package_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/run_package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES TIMEOUT 300)
endif()
