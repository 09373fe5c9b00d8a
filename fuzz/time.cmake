brova_add_fuzzer(time_parse ${CMAKE_CURRENT_LIST_DIR}/time_parse_fuzz.cpp)
