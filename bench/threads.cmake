# Reads in two threads with their own connections against the same reads one
# after the other: per-call loops through delay_relay, and the halves of a
# day by the bulk read beside raw pipelined clients (bench_threads).
include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/raw_range_reader.cmake)
brova_add_bench(threads ${CMAKE_CURRENT_LIST_DIR}/threads_bench.cpp)
add_dependencies(bench_threads raw_range_reader)
target_link_libraries(bench_threads PRIVATE brova_tmserver_fixture brova_delay_relay)
target_include_directories(bench_threads PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(bench_threads PRIVATE BROVA_RAW_RANGE_READER="$<TARGET_FILE:raw_range_reader>")
