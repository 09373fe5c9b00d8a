brova_add_fuzzer(exchange ${CMAKE_CURRENT_LIST_DIR}/exchange_fuzz.cpp)
brova_add_fuzzer(calls ${CMAKE_CURRENT_LIST_DIR}/calls_fuzz.cpp)
