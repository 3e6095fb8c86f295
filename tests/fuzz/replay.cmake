# Every fuzz target also builds with the replay driver as a C++ test over its
# corpus, so `make test` and `make sanitize` run the corpora with g++. The
# driver compiles once for all of them.
add_library(fuzz_replay_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
target_link_libraries(fuzz_replay_main PRIVATE sensor_warnings)
file(GLOB REPLAY_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fuzz_*.cpp)
foreach(source IN LISTS REPLAY_FUZZ_SOURCES)
  get_filename_component(target ${source} NAME_WE)
  add_executable(${target}_replay ${source})
  target_link_libraries(${target}_replay PRIVATE fuzz_replay_main sensor_core sensor_stream_generator sensor_warnings)
  string(REGEX REPLACE "^fuzz_" "" corpus ${target})
  set(corpus_dir ${CMAKE_CURRENT_LIST_DIR}/corpus/${corpus})
  add_test(NAME fuzz_corpus.${corpus} COMMAND ${target}_replay ${corpus_dir})
endforeach()
