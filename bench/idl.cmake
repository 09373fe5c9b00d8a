# The IDL binding, called from GDL (a child process running a procedure of
# bench/idl with the brovaidl bundle), against the C calls beneath it:
#   bench_idl        TM_Get_Item_R8_idl of 1,000,000 values against the same
#                    read from C, one tmserver for both;
#   bench_idl_table  tm_read_table of 1,000 events against the per-call loop
#                    in GDL and TM_Bulk_Read_c, through delay_relay and
#                    straight.
# Without gdl, idl/CMakeLists.txt has already said that this is skipped.
if(TARGET brovaidl AND TARGET tmserver AND BROVA_GDL)
  include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)
  brova_add_bench(idl ${CMAKE_CURRENT_LIST_DIR}/idl_bench.cpp)
  brova_add_bench(idl_table ${CMAKE_CURRENT_LIST_DIR}/idl_table_bench.cpp)
  target_link_libraries(bench_idl_table PRIVATE brova_delay_relay)
  foreach(bench bench_idl bench_idl_table)
    target_link_libraries(${bench} PRIVATE brova_tmserver_fixture)
    target_compile_definitions(${bench} PRIVATE
      BROVA_GDL="${BROVA_GDL}"
      BROVA_IDL_BUNDLE="$<TARGET_FILE:brovaidl>"
      BROVA_IDL_PRO_PATH="${BROVA_IDL_GDL_PATH}:${CMAKE_CURRENT_LIST_DIR}/idl")
    add_dependencies(${bench} brovaidl)
  endforeach()
endif()
