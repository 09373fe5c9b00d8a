brova_add_bench(chooser ${CMAKE_CURRENT_LIST_DIR}/chooser_bench.cpp)
