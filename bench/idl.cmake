# TM_Get_Item_R8_idl of 1,000,000 values called from GDL (through the
# brovaidl bundle) against the same read from C, one tmserver for both.
# Without gdl, idl/CMakeLists.txt has already said that this is skipped.
if(TARGET brovaidl AND TARGET tmserver AND BROVA_GDL)
  brova_add_bench(idl ${CMAKE_CURRENT_LIST_DIR}/idl_bench.cpp)
  target_link_libraries(bench_idl PRIVATE brova_tmserver_fixture)
  target_compile_definitions(bench_idl PRIVATE
    BROVA_GDL="${BROVA_GDL}"
    BROVA_IDL_BUNDLE="$<TARGET_FILE:brovaidl>"
    BROVA_IDL_PRO_PATH="${BROVA_IDL_GDL_PATH}:${CMAKE_CURRENT_LIST_DIR}/idl")
  add_dependencies(bench_idl brovaidl)
endif()
