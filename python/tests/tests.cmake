# The pytest suites of the Python package, one ctest per file, against the
# build tree's package (PYTHONPATH=<build>/python) and a tmserver that each
# suite starts itself (conftest.py).
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest"
  RESULT_VARIABLE brova_pytest_missing OUTPUT_QUIET ERROR_QUIET)
if(brova_pytest_missing)
  brova_skip_part("Python tests" "no pytest for ${Python3_EXECUTABLE} found (install python3-pytest)")
  return()
endif()
if(NOT TARGET tmserver)
  return()
endif()
include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)

set(brova_python_test_env
  PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}
  PYTHONDONTWRITEBYTECODE=1
  BROVA_TMSERVER=$<TARGET_FILE:tmserver>
  BROVA_SAMPLE_DATA_DIR=${BROVA_SAMPLE_DATA_DIR}
  BROVA_ERROR_DB=${PROJECT_SOURCE_DIR}/client/error/BrovaErrorDB.xml
  BROVA_DELAY_RELAY=$<TARGET_FILE:delay_relay>
  BROVA_BINARY_DIR=${PROJECT_BINARY_DIR}
  BROVA_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  BROVA_PYTHON_INSTALL_DIR=${BROVA_PYTHON_INSTALL_DIR}
  CMAKE_COMMAND=${CMAKE_COMMAND})
if(BROVA_SANITIZE)
  # The extension is instrumented but python3 is not. The interpreter and
  # NumPy keep memory to the end, which lsan.supp leaves out by the code that
  # allocated it: stacks two frames deep, so that the extension's own leaks
  # still show.
  include(BrovaSanitizerRuntime)
  brova_sanitizer_preload(preload)
  list(APPEND brova_python_test_env
    LD_PRELOAD=${preload}
    ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:abort_on_error=1
    LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
endif()
set(brova_python_run ${CMAKE_COMMAND} -E env ${brova_python_test_env} ${Python3_EXECUTABLE})

file(GLOB brova_python_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(test_file ${brova_python_tests})
  get_filename_component(suite ${test_file} NAME_WE)
  string(REGEX REPLACE "^test_" "" suite ${suite})
  add_test(NAME python_${suite}
    COMMAND ${brova_python_run} -m pytest -q -p no:cacheprovider
      --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${suite} ${test_file})
  set_tests_properties(python_${suite} PROPERTIES TIMEOUT 300)
endforeach()
# brova.dask reads the three days of sample data on threads, processes and a
# cluster of two worker processes; the cache test kills 60 writers; pip
# builds the client library and the extension from a copy of the tree.
set_tests_properties(python_dask python_cache python_pip_install PROPERTIES TIMEOUT 900)

# The example of the README reads a day of the sample data.
add_test(NAME python_read_stream_example
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-tmserver
    --tmserver $<TARGET_FILE:tmserver> --data ${BROVA_SAMPLE_DATA_DIR} --arg --quiet
    -- ${brova_python_run} ${PROJECT_SOURCE_DIR}/examples/python/read_stream.py --max-events 7200)
set_tests_properties(python_read_stream_example PROPERTIES
  PASS_REGULAR_EXPRESSION "7200 events from 2024-03-01 00:00:00.000 to 2024-03-01 01:59:59.000.*Bz.*modes: CALIBRATION 600, NORMAL 6600"
  FAIL_REGULAR_EXPRESSION "Traceback|read_stream:")
