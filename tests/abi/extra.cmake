add_executable(abi_c_header ${CMAKE_CURRENT_LIST_DIR}/c_header.c)
target_link_libraries(abi_c_header PRIVATE xolsys)
# Linked as C++ so that sanitized builds get the C++ sanitizer runtimes.
set_target_properties(abi_c_header PROPERTIES LINKER_LANGUAGE CXX)
target_compile_options(abi_c_header PRIVATE -std=c11 -Wall -Wextra -pedantic
                       $<$<BOOL:${XOL_WERROR}>:-Werror>)
add_test(NAME abi.c_header COMMAND abi_c_header)

# The sanitizers add symbols of their own to the libraries, and a user's
# program and compiler know nothing of them: these run in the plain build.
if(NOT XOL_SANITIZE)
  add_test(NAME abi.xolsys_exports
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:xolsys>
                   ${PROJECT_SOURCE_DIR}/include/xolsys.h XOL_API)
  add_test(NAME abi.vyr_exports
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vyr>
                   ${PROJECT_SOURCE_DIR}/include/vyr.h VYR_API)
  add_test(NAME abi.one_platform_layer
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/one_platform_test.sh $<TARGET_FILE:xolplatform>
                   $<TARGET_FILE:vyr> $<TARGET_FILE:xolsys>)
  add_test(NAME abi.install_and_pkg_config
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR})
endif()
