# End-to-end tests of the historian tools: real processes on real files.
target_sources(tools_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tool_runner.cpp)
target_compile_definitions(tools_e2e_test PRIVATE XOL_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools")
if(XOL_TOOLS)
  add_dependencies(tools_e2e_test ${XOL_TOOLS})
endif()

# The main job command itself, on the build under test.
add_test(NAME tools.demo COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo)
set_tests_properties(tools.demo PROPERTIES ENVIRONMENT "XOL_DEMO_BUILD=${PROJECT_BINARY_DIR}"
                     TIMEOUT 120)

# The README's claims, against the tools installed into a fresh prefix.
if(NOT XOL_SANITIZE)
  add_test(NAME tools.readme_claims
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/readme_claims_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.readme_claims PROPERTIES TIMEOUT 120)
endif()
