# Most of a source's compile is the headers' templates, instantiated and optimised again in every source. A
# target built as one unit does that once for all its sources. A source named after SEPARATE stays a unit of
# its own: a file-local name of it clashes with another source's. SENSOR_UNITY_BUILD=OFF compiles every source
# alone, which shows a source that compiles only beside the others.
option(SENSOR_UNITY_BUILD "Compile each library and module as one unit" ON)

function(sensor_unity_build target)
  cmake_parse_arguments(ARG "" "" "SEPARATE" ${ARGN})
  if(NOT SENSOR_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(ARG_SEPARATE)
    set_source_files_properties(${ARG_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
