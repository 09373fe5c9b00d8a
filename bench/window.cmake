# The adaptive window against fixed windows, a day through delay_relay at
# 0, 10 and 100 ms round trips (bench_window).
include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)
brova_add_bench(window ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
target_link_libraries(bench_window PRIVATE brova_tmserver_fixture brova_delay_relay)
target_include_directories(bench_window PRIVATE ${CMAKE_CURRENT_LIST_DIR})
