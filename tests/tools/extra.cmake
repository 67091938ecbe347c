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

# The serving process's running totals, linked with the tools' own code.
target_link_libraries(tools_metrics_history_test PRIVATE xoltool_support)
