find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
target_link_libraries(${name} PRIVATE SQLite::SQLite3 PkgConfig::LMDB)
