# tmserver under concurrent clients: requests per second and errors, over raw
# sockets (no client library), one client against 32 in the same run.
add_executable(bench_server ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
target_link_libraries(bench_server PRIVATE benchmark::benchmark brova_tmserver_fixture)
target_include_directories(bench_server PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
