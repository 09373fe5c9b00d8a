brova_add_fuzzer(exchange ${CMAKE_CURRENT_LIST_DIR}/exchange_fuzz.cpp)
