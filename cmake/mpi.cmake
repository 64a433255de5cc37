# The optional MPI plugin (libvelmora_mpi): built only when an MPI is found, loaded by the core at run time.
#
# VELMORA_MPI=AUTO (default) builds it when mpi.h and libmpi are found, first in the Python environment (where
# the `mpich` wheel of the velmora[mpi] extra puts them), then on the system; ON requires them; OFF skips it.
# Nothing else links MPI, so the ordinary build and `import velmora` never need it.
set(VELMORA_MPI "AUTO" CACHE STRING "Build the MPI plugin: AUTO, ON or OFF")

set(VELMORA_HAVE_MPI OFF)
if(NOT VELMORA_MPI STREQUAL "OFF")
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import sys, sysconfig; print(';'.join(sorted({sys.prefix, sysconfig.get_paths()['data']})))"
    OUTPUT_VARIABLE _velmora_py_prefixes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(_velmora_mpi_hints "")
  foreach(prefix ${_velmora_py_prefixes})
    list(APPEND _velmora_mpi_hints ${prefix})
  endforeach()
  find_path(VELMORA_MPI_INCLUDE_DIR mpi.h HINTS ${_velmora_mpi_hints} PATH_SUFFIXES include include/mpich)
  find_library(VELMORA_MPI_LIBRARY NAMES mpi HINTS ${_velmora_mpi_hints} PATH_SUFFIXES lib lib64)
  if(VELMORA_MPI_INCLUDE_DIR AND VELMORA_MPI_LIBRARY)
    set(VELMORA_HAVE_MPI ON)
  elseif(VELMORA_MPI STREQUAL "ON")
    message(FATAL_ERROR "VELMORA_MPI=ON but no mpi.h / libmpi was found (pip install mpich)")
  endif()
endif()

if(VELMORA_HAVE_MPI)
  message(STATUS "velmora: MPI plugin with ${VELMORA_MPI_LIBRARY}")
  add_library(velmora_mpi MODULE ${CMAKE_CURRENT_SOURCE_DIR}/cpp/velmora/dist/mpi_communicator.cc)
  target_include_directories(velmora_mpi PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cpp ${VELMORA_MPI_INCLUDE_DIR})
  target_link_libraries(velmora_mpi PRIVATE ${VELMORA_MPI_LIBRARY})
  get_filename_component(_velmora_mpi_libdir ${VELMORA_MPI_LIBRARY} DIRECTORY)
  set_target_properties(velmora_mpi PROPERTIES BUILD_RPATH ${_velmora_mpi_libdir} INSTALL_RPATH ${_velmora_mpi_libdir}
                                               CXX_VISIBILITY_PRESET hidden)
endif()

function(velmora_install_mpi_plugin)
  if(VELMORA_HAVE_MPI)
    install(TARGETS velmora_mpi LIBRARY DESTINATION velmora)
  endif()
endfunction()
