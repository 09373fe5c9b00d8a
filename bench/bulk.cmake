# Bulk reads against tmserver: the loop of single calls, TM_Bulk_Read_c and a
# raw pipelined socket client, straight and through delay_relay (10 ms round
# trip), taking turns in one run.
include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)
brova_add_bench(bulk ${CMAKE_CURRENT_LIST_DIR}/bulk_bench.cpp)
target_link_libraries(bench_bulk PRIVATE brova_tmserver_fixture brova_delay_relay)
target_include_directories(bench_bulk PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests/server)
