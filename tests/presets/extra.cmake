# The presets scripts/test and scripts/package build with configure.  Not in
# sanitized builds: the check is the same there.
if(NOT XOL_SANITIZE)
  add_test(NAME presets.configure
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/presets_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(presets.configure PROPERTIES TIMEOUT 120)
endif()
