# brova.cache and brova.dask (bench/python/bench_dask.py) against their
# baselines through delay_relay: a cached day against the server, a cold
# cache against none, and a LocalCluster of two workers against one
# read_table beside two raw pipelined clients (raw_range_reader). The
# benchmark is a script, bench_dask, that scripts/bench runs as the others.
if(TARGET brova_python AND TARGET tmserver)
  include(${PROJECT_SOURCE_DIR}/tests/support/delay_relay.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/raw_range_reader.cmake)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_dask
    CONTENT "#!/bin/sh\n# Made by bench/dask.cmake.\nexec env PYTHONPATH=$<TARGET_FILE_DIR:brova_python>/.. \
${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/python/bench_dask.py --tmserver $<TARGET_FILE:tmserver> \
--relay $<TARGET_FILE:delay_relay> --raw $<TARGET_FILE:raw_range_reader> --data ${BROVA_SAMPLE_DATA_DIR} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
