# End-to-end tests of the historian tools: real processes on real files.
# Every tests/tools/<name>_test.cpp runs the built tools.
file(GLOB tool_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(source ${tool_test_sources})
  get_filename_component(test_name ${source} NAME_WE)
  set(test_target tools_${test_name})
  target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tool_runner.cpp)
  target_compile_definitions(${test_target} PRIVATE XOL_TOOLS_DIR="${PROJECT_BINARY_DIR}/tools")
  if(XOL_TOOLS)
    add_dependencies(${test_target} ${XOL_TOOLS})
  endif()
endforeach()

# The main job command itself, on the build under test.
add_test(NAME tools.demo COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo)
set_tests_properties(tools.demo PROPERTIES ENVIRONMENT "XOL_DEMO_BUILD=${PROJECT_BINARY_DIR}"
                     TIMEOUT 120)

# The README's claims, against the tools installed into a fresh prefix.
if(NOT XOL_SANITIZE)
  add_test(NAME tools.readme_claims
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/readme_claims_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.readme_claims PROPERTIES TIMEOUT 120)
  # The metrics over HTTP, checked by the Prometheus tools and a browser.
  add_test(NAME tools.metrics_http
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/metrics_http_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.metrics_http PROPERTIES TIMEOUT 180)
endif()

# Output that cannot be written fails loudly, for every installed tool.
if(NOT XOL_SANITIZE)
  add_test(NAME tools.output_check
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/output_check_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.output_check PROPERTIES TIMEOUT 120)
  # What a utility that cannot attach says, and what lets it in.
  add_test(NAME tools.attach_refusal
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/attach_refusal_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.attach_refusal PROPERTIES TIMEOUT 120)
endif()

# The manual pages and the shell completion, as installed.
add_test(NAME tools.man_completion
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_completion_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(tools.man_completion PROPERTIES TIMEOUT 120)
