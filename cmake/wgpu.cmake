# Locates the WebGPU headers shipped in the Python package "wgpu" (wgpu-native) and compiles the GPU
# backends against them. The shared library itself is loaded at run time, so the build never links it:
# a module built here imports and runs its CPU backends on machines without wgpu, Vulkan or a GPU.
#
# Include after the velmora_core target exists. Sets:
#   VELMORA_HAVE_WGPU          ON when the headers were found (the GPU code is compiled in)
#   VELMORA_WGPU_RESOURCES_DIR the package's resources folder (headers and libwgpu_native)
#   VELMORA_WGPU_LIBRARY_DIR   the folder holding libwgpu_native, for the C++ tests
# and defines velmora_wgpu_configure_tests(<target>), which hands the library folder to a test binary
# as the compile definition VELMORA_WGPU_LIBRARY_DIR="...".

set(VELMORA_HAVE_WGPU OFF)
set(VELMORA_WGPU_RESOURCES_DIR "")
set(VELMORA_WGPU_LIBRARY_DIR "")

if(NOT Python_EXECUTABLE)
  find_package(Python COMPONENTS Interpreter QUIET)
endif()

if(Python_EXECUTABLE)
  # find_spec locates the package without importing it (importing would load the native library).
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import importlib.util, os; s = importlib.util.find_spec('wgpu'); \
print(os.path.join(os.path.dirname(s.origin), 'resources') if s and s.origin else '')"
    OUTPUT_VARIABLE _velmora_wgpu_res
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _velmora_wgpu_rc
    ERROR_QUIET)
  if(_velmora_wgpu_rc EQUAL 0 AND _velmora_wgpu_res AND EXISTS "${_velmora_wgpu_res}/webgpu.h"
     AND EXISTS "${_velmora_wgpu_res}/wgpu.h")
    set(VELMORA_HAVE_WGPU ON)
    set(VELMORA_WGPU_RESOURCES_DIR "${_velmora_wgpu_res}")
    set(VELMORA_WGPU_LIBRARY_DIR "${_velmora_wgpu_res}")
  endif()
endif()

if(VELMORA_HAVE_WGPU)
  # The wgpu-native version the headers belong to, e.g. 29.0.1.1, read from the package's
  # backends/wgpu_native/__init__.py. The loader refuses a library of another major version.
  get_filename_component(_velmora_wgpu_pkg "${VELMORA_WGPU_RESOURCES_DIR}" DIRECTORY)
  set(_velmora_wgpu_native_init "${_velmora_wgpu_pkg}/backends/wgpu_native/__init__.py")
  set(_velmora_wgpu_major "")
  if(EXISTS "${_velmora_wgpu_native_init}")
    file(STRINGS "${_velmora_wgpu_native_init}" _velmora_wgpu_version_line
         REGEX "^__version__ *= *\"[0-9]+\\.[0-9]+")
    if(_velmora_wgpu_version_line MATCHES "\"([0-9]+)\\.")
      set(_velmora_wgpu_major "${CMAKE_MATCH_1}")
    endif()
  endif()

  message(STATUS "velmora: WebGPU headers in ${VELMORA_WGPU_RESOURCES_DIR} (wgpu-native ${_velmora_wgpu_major})")
  target_include_directories(velmora_core SYSTEM PRIVATE "${VELMORA_WGPU_RESOURCES_DIR}")
  target_compile_definitions(velmora_core PRIVATE VELMORA_HAVE_WGPU=1)
  if(_velmora_wgpu_major)
    target_compile_definitions(velmora_core PRIVATE VELMORA_WGPU_NATIVE_MAJOR=${_velmora_wgpu_major})
  endif()
else()
  message(STATUS "velmora: WebGPU headers not found (pip install wgpu); GPU backends compiled out")
  target_compile_definitions(velmora_core PRIVATE VELMORA_HAVE_WGPU=0)
endif()

# dlopen / dladdr
target_link_libraries(velmora_core PUBLIC ${CMAKE_DL_LIBS})

function(velmora_wgpu_configure_tests target)
  if(VELMORA_WGPU_LIBRARY_DIR)
    target_compile_definitions(${target} PRIVATE VELMORA_WGPU_LIBRARY_DIR="${VELMORA_WGPU_LIBRARY_DIR}")
  endif()
endfunction()
