# xol_export_map(target header macro): the linker exports from target exactly
# the names that header declares with macro (functions and variables), so
# nothing else leaks out, not even template code of the standard library.
function(xol_export_map target header macro)
  file(STRINGS ${header} lines REGEX "^${macro} ")
  set(body "")
  foreach(line ${lines})
    # A function name stands before "(", a variable name before the final ";".
    if(line MATCHES "([A-Za-z_][A-Za-z0-9_]*) ?[(]")
      string(APPEND body "    ${CMAKE_MATCH_1};\n")
    elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_]*);$")
      string(APPEND body "    ${CMAKE_MATCH_1};\n")
    endif()
  endforeach()
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${map} "{\n  global:\n${body}  local: *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
