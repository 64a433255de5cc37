# Locates LAPACK in the Python package scipy-openblas32 (one shared library, libscipy_openblas.so, whose
# symbols carry the prefix "scipy_") for the singular value decompositions of the MPS backend.
#
# The package is a build requirement and a run-time dependency of the Python package. The library is
# found by asking the interpreter (Python_EXECUTABLE, or the one find_package(Python) finds), afresh at
# every configure: an isolated pip build lives in a new temporary environment each time.
#
# Defines:
#   velmora::lapack              imported target: the library, plus the compile definition
#                                VELMORA_LAPACK_PREFIX=<symbol prefix> read by mps/mps.cc
#   VELMORA_LAPACK_LIBRARY_DIR   absolute folder holding the library
#   velmora_link_lapack(<target>)
#     static or object library:  links velmora::lapack PUBLIC, so everything linking it gets the library
#     executable:                links it and adds the absolute folder to the build RPATH (C++ tests)
#     module or shared library:  links it, adds the absolute folder to the build RPATH and sets the
#                                install RPATH $ORIGIN/../scipy_openblas32/lib, so that the module
#                                installed in site-packages/velmora/ finds the library installed by
#                                the scipy-openblas32 wheel in site-packages/scipy_openblas32/lib/
#
# Use in the main CMakeLists.txt:
#   include(cmake/lapack.cmake)
#   velmora_link_lapack(velmora_core)
#   velmora_link_lapack(velmora_tests)     # each executable that links velmora_core
#   velmora_link_lapack(trevik_python)     # the extension module

if(NOT Python_EXECUTABLE)
  find_package(Python REQUIRED COMPONENTS Interpreter)
endif()

# Prints "libdir;library file name;symbol prefix" (the prefix from the package's pkg-config Cflags).
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import re, scipy_openblas32 as s; m = re.search(r'-DBLAS_SYMBOL_PREFIX=(\\S*)', s.get_pkg_config()); print(s.get_lib_dir() + ';' + s.get_library(fullname=True) + ';' + (m.group(1) if m else ''), end='')"
  OUTPUT_VARIABLE _velmora_lapack_info
  ERROR_VARIABLE _velmora_lapack_error
  RESULT_VARIABLE _velmora_lapack_rc)
if(NOT _velmora_lapack_rc EQUAL 0)
  message(FATAL_ERROR "velmora: the package scipy-openblas32 is needed for LAPACK but could not be imported by "
                      "${Python_EXECUTABLE} (pip install scipy-openblas32):\n${_velmora_lapack_error}")
endif()
list(GET _velmora_lapack_info 0 VELMORA_LAPACK_LIBRARY_DIR)
list(GET _velmora_lapack_info 1 _velmora_lapack_file)
list(LENGTH _velmora_lapack_info _velmora_lapack_fields)
set(_velmora_lapack_prefix "")
if(_velmora_lapack_fields GREATER 2)
  list(GET _velmora_lapack_info 2 _velmora_lapack_prefix)
endif()
if(NOT EXISTS "${VELMORA_LAPACK_LIBRARY_DIR}/${_velmora_lapack_file}")
  message(FATAL_ERROR "velmora: scipy-openblas32 names ${VELMORA_LAPACK_LIBRARY_DIR}/${_velmora_lapack_file}, "
                      "which does not exist")
endif()
message(STATUS "velmora: LAPACK from ${VELMORA_LAPACK_LIBRARY_DIR}/${_velmora_lapack_file} "
               "(symbol prefix '${_velmora_lapack_prefix}')")

if(NOT TARGET velmora::lapack)
  add_library(velmora::lapack SHARED IMPORTED GLOBAL)
endif()
set_target_properties(velmora::lapack PROPERTIES
  IMPORTED_LOCATION "${VELMORA_LAPACK_LIBRARY_DIR}/${_velmora_lapack_file}"
  IMPORTED_SONAME "${_velmora_lapack_file}"
  INTERFACE_COMPILE_DEFINITIONS "VELMORA_LAPACK_PREFIX=${_velmora_lapack_prefix}")

function(velmora_link_lapack target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "OBJECT_LIBRARY")
    target_link_libraries(${target} PUBLIC velmora::lapack)
  elseif(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE velmora::lapack)
  else()
    target_link_libraries(${target} PRIVATE velmora::lapack)
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH "${VELMORA_LAPACK_LIBRARY_DIR}")
    if(_type STREQUAL "MODULE_LIBRARY" OR _type STREQUAL "SHARED_LIBRARY")
      # $ORIGIN is the folder of the installed module (site-packages/velmora).
      set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/../scipy_openblas32/lib")
    endif()
  endif()
endfunction()
