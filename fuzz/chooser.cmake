brova_add_fuzzer(listing ${CMAKE_CURRENT_LIST_DIR}/listing_fuzz.cpp)
