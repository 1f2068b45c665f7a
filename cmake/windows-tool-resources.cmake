# The Windows programs' resources: vqx_tool_resources(TARGET DESCRIPTION) gives TARGET a version
# resource from project(VERSION) and the application manifest cmake/tool.manifest.
set(VQX_TOOL_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/tool.manifest)
function(vqx_tool_resources target description)
  set(VQX_TOOL_NAME ${target})
  set(VQX_TOOL_DESCRIPTION ${description})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tool.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${VQX_TOOL_MANIFEST})
endfunction()
