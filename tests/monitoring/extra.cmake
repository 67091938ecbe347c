# The operator's files: the Prometheus rules checked and unit-tested by
# promtool, the Grafana dashboard's queries checked as PromQL and against
# the series the exposition has, and both installed with the tools.
add_test(NAME monitoring.rules_and_dashboard
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/monitoring_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(monitoring.rules_and_dashboard PROPERTIES TIMEOUT 60)
