# raw_range_reader, raw pipelined clients of the protocol reading time ranges
# at once: the baseline of bench_dask and bench_threads (either may include
# this file first).
if(NOT TARGET raw_range_reader)
  add_executable(raw_range_reader ${CMAKE_CURRENT_LIST_DIR}/raw_range_reader.cpp)
  target_include_directories(raw_range_reader PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
  find_package(Threads REQUIRED)
  target_link_libraries(raw_range_reader PRIVATE Threads::Threads)
endif()
