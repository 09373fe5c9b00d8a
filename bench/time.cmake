brova_add_bench(time ${CMAKE_CURRENT_LIST_DIR}/time_bench.cpp)
# The baselines use the <chrono> calendar of the time tests.
target_include_directories(bench_time PRIVATE ${PROJECT_SOURCE_DIR}/tests)
