# delay_relay, the loopback relay with a fixed delay each way, for the tests
# and the benchmarks (either may include this file first), and the interface
# target brova_delay_relay that gives its path (BROVA_DELAY_RELAY_PATH) and
# the include path of tests/support/ to whoever links it.
if(NOT TARGET delay_relay)
  add_executable(delay_relay ${CMAKE_CURRENT_LIST_DIR}/delay_relay.cpp)
  set_target_properties(delay_relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)

  add_library(brova_delay_relay INTERFACE)
  add_dependencies(brova_delay_relay delay_relay)
  target_include_directories(brova_delay_relay INTERFACE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(brova_delay_relay INTERFACE BROVA_DELAY_RELAY_PATH="$<TARGET_FILE:delay_relay>")
endif()
