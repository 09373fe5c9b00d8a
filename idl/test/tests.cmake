# GDL (BROVA_GDL, found in idl/CMakeLists.txt) runs the tests of the IDL
# binding: suites that need no server, and suites against tmserver started
# by scripts/with-tmserver (the single calls and the examples; the bulk
# reads).

set(idl_test_env
  BROVA_IDL_LIB=$<TARGET_FILE:brovaidl>
  BROVA_IDL_PRO_PATH=${BROVA_IDL_GDL_PATH}:${PROJECT_SOURCE_DIR}/examples/idl
  BROVA_SITECFG=$<TARGET_FILE:sitecfg>)
if(BROVA_GDL)
  list(APPEND idl_test_env BROVA_GDL=${BROVA_GDL})
endif()
# GDL is not built with the sanitizers, so their runtime is preloaded into it
# to let the bundle load.
if(BROVA_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE idl_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_library(brova_idl_asan_first SHARED ${CMAKE_CURRENT_SOURCE_DIR}/test/asan_first.cpp)
  # It runs before the runtime is set up, so it carries no instrumentation.
  target_compile_options(brova_idl_asan_first PRIVATE -fno-sanitize=all)
  target_link_options(brova_idl_asan_first PRIVATE -Wl,-z,initfirst)
  add_dependencies(brovaidl brova_idl_asan_first)
  list(APPEND idl_test_env
    "BROVA_IDL_PRELOAD=${idl_asan_runtime} $<TARGET_FILE:brova_idl_asan_first>")
endif()

if(BROVA_GDL)
  set(idl_runner ${CMAKE_CURRENT_SOURCE_DIR}/test/run-gdl-tests)
  add_test(NAME idl_gdl_time_and_arguments
    COMMAND ${idl_runner} --offline time,args)
  add_test(NAME idl_gdl_stream_and_example
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-tmserver --tmserver $<TARGET_FILE:tmserver>
            --data ${BROVA_SAMPLE_DATA_DIR} -- ${idl_runner} stream,example)
  add_test(NAME idl_gdl_table
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-tmserver --tmserver $<TARGET_FILE:tmserver>
            --data ${BROVA_SAMPLE_DATA_DIR} -- ${idl_runner} table)
  set_tests_properties(idl_gdl_time_and_arguments idl_gdl_stream_and_example idl_gdl_table PROPERTIES
    ENVIRONMENT "${idl_test_env}"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()

add_test(NAME idl_bundle_exports_only_entry_points
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test/check-exports $<TARGET_FILE:brovaidl>)
