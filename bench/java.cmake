# The Java binding, in a Java VM in the benchmark process reading through
# brovajni, against the C calls beneath it, one tmserver for both sides:
#   bench_java       TM_Get_Item_R8 of 1,000,000 values;
#   bench_java_bulk  brova.Reader.read of 1,000 events against the per-call
#                    loop and TM_Bulk_Read_c, through delay_relay and straight.
if(TARGET brovajni AND TARGET tmserver)
  find_package(Java 11 REQUIRED COMPONENTS Development)
  find_package(JNI REQUIRED COMPONENTS JVM)
  include(UseJava)
  include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)
  add_jar(brova_bench_java
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/java/brova/bench/GetItemR8.java
      ${CMAKE_CURRENT_LIST_DIR}/java/brova/bench/BulkRead.java
    INCLUDE_JARS brova_jar
    OUTPUT_NAME brova-bench)
  get_target_property(brova_jar_file brova_jar JAR_FILE)
  get_target_property(brova_bench_jar_file brova_bench_java JAR_FILE)

  brova_add_bench(java ${CMAKE_CURRENT_LIST_DIR}/java_bench.cpp)
  brova_add_bench(java_bulk ${CMAKE_CURRENT_LIST_DIR}/java_bulk_bench.cpp)
  target_link_libraries(bench_java_bulk PRIVATE brova_delay_relay)
  foreach(bench bench_java bench_java_bulk)
    target_include_directories(${bench} PRIVATE ${JNI_INCLUDE_DIRS})
    target_link_libraries(${bench} PRIVATE ${JAVA_JVM_LIBRARY} brova_tmserver_fixture)
    target_compile_definitions(${bench} PRIVATE
      BROVA_JAVA_CLASS_PATH="${brova_jar_file}:${brova_bench_jar_file}"
      BROVA_JNI_LIBRARY="$<TARGET_FILE:brovajni>")
    add_dependencies(${bench} brovajni brova_bench_java)
  endforeach()
endif()
