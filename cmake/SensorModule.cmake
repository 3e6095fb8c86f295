# One extension module of the package. PACKAGE is the dotted package that holds
# it ("sensor" by default, "sensor.fb"); TOP_LEVEL puts a test-only module
# beside the package instead. Every module
# links the shared runtime library, which lives in "sensor/" and is found
# through $ORIGIN. Its SOURCES compile as one unit, each of its SEPARATE
# sources as a unit of its own (cmake/SensorUnity.cmake).

find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 3.0 CONFIG REQUIRED)

# pybind11's headers, compiled once for every module (about a quarter of each
# source's compile). Built like a module, so that its flags are theirs, but with
# no define of its own: the compiler ignores a precompiled header made under a
# macro that the source using it lacks.
pybind11_add_module(sensor_module_headers MODULE EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/module_headers.cpp)
set_target_properties(sensor_module_headers PROPERTIES DEFINE_SYMBOL "")
target_link_libraries(sensor_module_headers PRIVATE sensor_warnings)
target_precompile_headers(sensor_module_headers PRIVATE <pybind11/pybind11.h>)

function(sensor_add_module name)
  cmake_parse_arguments(ARG "TOP_LEVEL" "PACKAGE" "SOURCES;SEPARATE;LIBRARIES" ${ARGN})
  if(NOT ARG_PACKAGE)
    set(ARG_PACKAGE sensor)
  endif()
  if(ARG_TOP_LEVEL)
    set(install_dir .)
    set(origin "$ORIGIN/sensor")
  else()
    string(REPLACE "." "/" install_dir "${ARG_PACKAGE}")
    set(origin "$ORIGIN")
    string(REGEX MATCHALL "\\." dots "${ARG_PACKAGE}")
    foreach(_ IN LISTS dots)
      string(APPEND origin "/..")
    endforeach()
  endif()

  pybind11_add_module(${name} MODULE ${ARG_SOURCES} ${ARG_SEPARATE})
  sensor_unity_build(${name} SEPARATE ${ARG_SEPARATE})
  target_link_libraries(${name} PRIVATE sensor_runtime sensor_warnings ${ARG_LIBRARIES})
  target_precompile_headers(${name} REUSE_FROM sensor_module_headers)
  set_target_properties(${name} PROPERTIES
    INSTALL_RPATH "${origin}"
    BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${name} LIBRARY DESTINATION ${install_dir})
endfunction()
