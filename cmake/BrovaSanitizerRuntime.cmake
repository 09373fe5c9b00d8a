# brova_sanitizer_preload(<var>): with BROVA_SANITIZE, the GNU address and
# undefined-behaviour sanitizer runtimes as an LD_PRELOAD value, for test
# runs in a program that is not instrumented (java, python3) but loads an
# instrumented library: the runtimes have to come first there.
function(brova_sanitizer_preload var)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "tests in uninstrumented programs under sanitizers need the GNU sanitizer runtimes")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${var} ${asan_runtime}:${ubsan_runtime} PARENT_SCOPE)
endfunction()
