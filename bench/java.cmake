# TM_Get_Item_R8 of 1,000,000 values through the Java binding (a Java VM in
# the benchmark process, reading through brovajni) against the same call from
# C, one tmserver for both.
if(TARGET brovajni AND TARGET tmserver)
  find_package(Java 11 REQUIRED COMPONENTS Development)
  find_package(JNI REQUIRED COMPONENTS JVM)
  include(UseJava)
  add_jar(brova_bench_java
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/java/brova/bench/GetItemR8.java
    INCLUDE_JARS brova_jar
    OUTPUT_NAME brova-bench)
  get_target_property(brova_jar_file brova_jar JAR_FILE)
  get_target_property(brova_bench_jar_file brova_bench_java JAR_FILE)

  brova_add_bench(java ${CMAKE_CURRENT_LIST_DIR}/java_bench.cpp)
  target_include_directories(bench_java PRIVATE ${JNI_INCLUDE_DIRS})
  target_link_libraries(bench_java PRIVATE ${JAVA_JVM_LIBRARY} brova_tmserver_fixture)
  target_compile_definitions(bench_java PRIVATE
    BROVA_JAVA_CLASS_PATH="${brova_jar_file}:${brova_bench_jar_file}"
    BROVA_JNI_LIBRARY="$<TARGET_FILE:brovajni>")
  add_dependencies(bench_java brovajni brova_bench_java)
endif()
