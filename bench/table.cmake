# brova::read_table, whose rows grow with the replies, against TM_Bulk_Read_c
# into columns of the items' capacities, taking turns in one run.
brova_add_bench(table ${CMAKE_CURRENT_LIST_DIR}/table_bench.cpp)
target_link_libraries(bench_table PRIVATE brova_tmserver_fixture)
