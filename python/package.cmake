# The Debian package python3-xolsys: the module for the interpreter it was
# built for, on the runtime libraries of the same version.  Included by the
# top-level CMakeLists.txt before CPack when the module is built.
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-xolsys)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
math(EXPR xol_python_next "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libxolsys${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${xol_python_next}), python3-numpy")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "process-data historian system library: Python module\n The module xolsys: key files (search, changes, records as numpy arrays, the\n checker), the configuration image and the lock metrics, from Python.")
