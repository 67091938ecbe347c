# End-to-end tests of the historian tools: real processes on real files.
# The main job command itself runs on the build under test.
add_test(NAME tools.demo COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo)
set_tests_properties(tools.demo PROPERTIES ENVIRONMENT "XOL_DEMO_BUILD=${PROJECT_BINARY_DIR}"
                     TIMEOUT 120)
