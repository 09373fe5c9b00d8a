# The Python package (in a python3 embedded in the benchmark) against the
# C++ and C calls it wraps: read_table of 10,000 events x 5 items against
# brova::read_table, and the single read against TM_Get_Item_R8_c, one
# tmserver for both. Without the package, python/CMakeLists.txt has already
# said why it is skipped.
if(TARGET brova_python AND TARGET tmserver)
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
