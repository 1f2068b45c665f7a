# The DLL's export list from the public header: every function declared `VQX_API ... VQX_CALL
# name(`, in the header's order.
function(vqx_header_exports header out_var)
  file(STRINGS ${header} lines REGEX "VQX_CALL [A-Za-z_][A-Za-z0-9_]*\\(")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "VQX_CALL ([A-Za-z_][A-Za-z0-9_]*)\\(" _ "${line}")
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${header} declares no VQX_CALL function")
  endif()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# The module-definition file of VantQixRestClient.dll. The functions are __cdecl, so on 32-bit
# x86 too each is exported under its plain name: no leading underscore, no @N of __stdcall.
function(vqx_write_def header def_file)
  vqx_header_exports(${header} names)
  set(text "; VantQixRestClient.dll: the functions of VantQixRestClient.h, each __cdecl and\n")
  string(APPEND text "; exported under its plain name (no _name or _name@N decoration, also on x86).\n")
  string(APPEND text "LIBRARY VantQixRestClient.dll\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND text "  ${name}\n")
  endforeach()
  # Written only when it changes, so that an unchanged header relinks nothing.
  file(CONFIGURE OUTPUT ${def_file} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
endfunction()

# The version script of the Linux build: the same functions, everything else local.
function(vqx_write_version_script header map_file)
  vqx_header_exports(${header} names)
  set(text "/* The library's exports, from VantQixRestClient.h; everything else stays local. */\n")
  string(APPEND text "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${map_file} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
endfunction()
