find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
target_link_libraries(${name} PRIVATE SQLite::SQLite3 PkgConfig::LMDB)
# The loads run the built tools (the server, and xolkey with its checker).
if(TARGET xolkey)
  add_dependencies(${name} xolserver xolkey xolkeycheck)
  target_compile_definitions(${name} PRIVATE XOL_BENCH_XOLKEY="$<TARGET_FILE:xolkey>"
    XOL_BENCH_XOLSERVER="$<TARGET_FILE:xolserver>" XOL_BENCH_TEXTS="${PROJECT_SOURCE_DIR}")
endif()
