# JsonCpp as every target of the project uses it: built from Debian's libjsoncpp source with
# scripts/jsoncpp-secure-memory.patch, so that Json::String wipes what it releases and every
# value's string is wiped before it is freed. Static, its symbols hidden, linked into the library
# and each program that uses it; the system's shared JsonCpp and its headers (/usr/include/jsoncpp)
# are never used: with the option, Json::String is another type, and code compiled against one
# set of headers and linked with the other build can link without complaint.
#
# Linux: the patched source (scripts/jsoncpp-source.sh, or -DVQX_JSONCPP_SOURCE=<folder>) is
# compiled once per build tree, with the build's own flags (sanitizers included).
# Windows: the sysroot of scripts/windows-sysroot.sh holds the same source, patched and built.
if(WIN32)
  pkg_check_modules(VQX_SYSROOT_JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
  set(vqx_jsoncpp_version_h "${VQX_SYSROOT_JSONCPP_INCLUDEDIR}/json/version.h")
  file(STRINGS "${vqx_jsoncpp_version_h}" vqx_secure REGEX "^#define JSONCPP_USING_SECURE_MEMORY 1$")
  if(NOT vqx_secure)
    message(FATAL_ERROR "${vqx_jsoncpp_version_h} lacks the secure-memory option: the sysroot "
                        "predates scripts/jsoncpp-secure-memory.patch")
  endif()
  add_library(vqx_jsoncpp INTERFACE)
  target_link_libraries(vqx_jsoncpp INTERFACE PkgConfig::VQX_SYSROOT_JSONCPP)
  return()
endif()

if(NOT VQX_JSONCPP_SOURCE OR NOT EXISTS "${VQX_JSONCPP_SOURCE}/include/json/version.h")
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/jsoncpp-source.sh
                  OUTPUT_VARIABLE vqx_jsoncpp_out RESULT_VARIABLE vqx_jsoncpp_result)
  if(NOT vqx_jsoncpp_result EQUAL 0)
    message(FATAL_ERROR "scripts/jsoncpp-source.sh failed (${vqx_jsoncpp_result})")
  endif()
  string(REGEX REPLACE ".*\n([^\n]+)\n?$" "\\1" vqx_jsoncpp_dir "\n${vqx_jsoncpp_out}")
  set(VQX_JSONCPP_SOURCE "${vqx_jsoncpp_dir}" CACHE PATH
      "JsonCpp source with scripts/jsoncpp-secure-memory.patch applied" FORCE)
endif()
message(STATUS "JsonCpp (secure memory): ${VQX_JSONCPP_SOURCE}")

add_library(vqx_jsoncpp STATIC ${VQX_JSONCPP_SOURCE}/src/lib_json/json_reader.cpp
                               ${VQX_JSONCPP_SOURCE}/src/lib_json/json_value.cpp
                               ${VQX_JSONCPP_SOURCE}/src/lib_json/json_writer.cpp)
# A system include: JsonCpp's own code is not held to the project's warnings.
target_include_directories(vqx_jsoncpp SYSTEM PUBLIC ${VQX_JSONCPP_SOURCE}/include)
target_include_directories(vqx_jsoncpp PRIVATE ${VQX_JSONCPP_SOURCE}/src/lib_json)
set_target_properties(vqx_jsoncpp PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON
                                             POSITION_INDEPENDENT_CODE ON)
