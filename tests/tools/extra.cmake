# End-to-end tests of the historian tools: real processes on real files.
target_sources(tools_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tool_runner.cpp)
string(REPLACE ";" " " _tools_built "${XOL_TOOLS_BUILT}")
target_compile_definitions(tools_e2e_test PRIVATE XOL_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools"
                           XOL_TOOLS_BUILT=" ${_tools_built} ")
foreach(tool ${XOL_TOOLS_BUILT})
  add_dependencies(tools_e2e_test ${tool})
endforeach()

# The main job command itself, on the build under test.
add_test(NAME tools.demo COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo)
set_tests_properties(tools.demo PROPERTIES ENVIRONMENT "XOL_DEMO_BUILD=${PROJECT_BINARY_DIR}"
                     TIMEOUT 120)
