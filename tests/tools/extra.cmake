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

# Checks of the tools as installed into a fresh prefix, each NAME_test.sh
# with its time limit: the README's claims, the metrics over HTTP (the
# Prometheus tools and a browser), output that cannot be written failing
# loudly, what a utility that cannot attach says and what lets it in.  Not in
# sanitized builds.
set(installed_checks readme_claims=120 metrics_http=180 output_check=120 attach_refusal=120
                     service_units=60)
if(NOT XOL_SANITIZE)
  foreach(check ${installed_checks})
    string(REPLACE "=" ";" parts ${check})
    list(GET parts 0 name)
    list(GET parts 1 limit)
    add_test(NAME tools.${name}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/${name}_test.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(tools.${name} PROPERTIES TIMEOUT ${limit})
  endforeach()
endif()

# The manual pages and the shell completion, as installed.
add_test(NAME tools.man_completion
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/man_completion_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(tools.man_completion PROPERTIES TIMEOUT 120)

# The serving process's running totals, linked with the tools' own code.
target_link_libraries(tools_metrics_history_test PRIVATE xoltool_support)

# The server's collector claim on a real segment.
target_link_libraries(tools_metrics_collector_test PRIVATE xoltool_support)

# The report's and the page's numbers.
target_link_libraries(tools_metrics_text_test PRIVATE xoltool_support)

# The lock totals object between processes.
target_link_libraries(tools_lock_totals_test PRIVATE xoltool_support)
