# Finds what the Python module needs: a Python 3 interpreter with its
# development files, and pybind11 (Debian's pybind11-dev).  Sets
# XOL_PYTHON_FOUND.  Debian's own interpreter is the default, as numpy and
# pytest come from Debian's packages into its path; -DPython3_EXECUTABLE
# chooses another.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The interpreter the Python module is for")
endif()
set(XOL_PYTHON_FOUND OFF)
find_package(Python3 COMPONENTS Interpreter Development.Module)
if(Python3_FOUND)
  find_package(pybind11 2.6 CONFIG QUIET)
  if(pybind11_FOUND)
    set(XOL_PYTHON_FOUND ON)
  endif()
endif()
if(NOT XOL_PYTHON_FOUND)
  message(STATUS "The Python module xolsys is not built: Python 3 with its development files "
                 "and pybind11 were not found")
endif()
