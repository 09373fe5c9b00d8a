# The Python package (in a python3 embedded in the benchmark) against the
# C++ and C calls it wraps: read_table of 10,000 events x 5 items against
# brova::read_table, and the single read against TM_Get_Item_R8_c, one
# tmserver for both. Without the package, python/CMakeLists.txt has already
# said why it is skipped.
#
# Two scripts beside it, which scripts/bench runs as the others:
# bench_science (to_xarray and the quick look against read_table, and the
# quick look's peak memory for 7 days against 1, on a data set that it
# writes with tmgen) and bench_python_threads (threads with connections of
# their own against the same reads one after the other).
if(TARGET brova_python AND TARGET tmserver)
  set(brova_bench_python "env PYTHONPATH=$<TARGET_FILE_DIR:brova_python>/.. ${Python3_EXECUTABLE}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_science
    CONTENT "#!/bin/sh\n# Made by bench/python.cmake.\nexec ${brova_bench_python} \
${CMAKE_CURRENT_LIST_DIR}/python/bench_science.py --tmserver $<TARGET_FILE:tmserver> --tmgen $<TARGET_FILE:tmgen> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  if(TARGET raw_range_reader AND TARGET delay_relay)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_python_threads
      CONTENT "#!/bin/sh\n# Made by bench/python.cmake.\nexec ${brova_bench_python} \
${CMAKE_CURRENT_LIST_DIR}/python/bench_threads.py --tmserver $<TARGET_FILE:tmserver> \
--relay $<TARGET_FILE:delay_relay> --raw $<TARGET_FILE:raw_range_reader> --data ${BROVA_SAMPLE_DATA_DIR} \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  find_package(Python3 COMPONENTS Interpreter Development.Embed)
  find_package(pybind11 CONFIG)
  if(NOT Python3_Development.Embed_FOUND OR NOT pybind11_FOUND)
    brova_skip_part("Python benchmark" "no libpython to embed found (install python3-dev)")
    return()
  endif()
  brova_add_bench(python ${CMAKE_CURRENT_LIST_DIR}/python_bench.cpp)
  target_link_libraries(bench_python PRIVATE pybind11::embed brova_tmserver_fixture)
  target_compile_definitions(bench_python PRIVATE
    BROVA_PYTHON_EXECUTABLE="${Python3_EXECUTABLE}"
    BROVA_PYTHON_PACKAGE_PATH="$<TARGET_FILE_DIR:brova_python>/.."
    BROVA_PYTHON_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}/python")
  add_dependencies(bench_python brova_python)
endif()
