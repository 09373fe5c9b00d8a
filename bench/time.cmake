brova_add_bench(time ${CMAKE_CURRENT_LIST_DIR}/time_bench.cpp)
