# cmake -P script behind the install_consumer test; see CMakeLists.txt.
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(installed include/brovaclient.h share/brova/config/BrovaErrorDB.xml bin/sitecfg)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

set(ENV{KORVEL_Brova_Client_Home} "${prefix}/share/brova")
set(expected "-1203 TM_ERR_RECEIVE\n")

# CMake package.
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/consumer"
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run("${WORK_DIR}/consumer/consumer")
if(NOT run_out STREQUAL expected)
  message(FATAL_ERROR "find_package consumer printed \"${run_out}\"")
endif()

# pkg-config, from a plain C compile.
file(GLOB_RECURSE pc_files "${prefix}/*/brovaclient.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one brovaclient.pc below ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(${PKG_CONFIG} --cflags --libs brovaclient)
string(STRIP "${run_out}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${C_COMPILER} ${extra} "${CONSUMER_DIR}/consumer.c" -o "${WORK_DIR}/consumer-pc" ${pc_flags})
run("${WORK_DIR}/consumer-pc")
if(NOT run_out STREQUAL expected)
  message(FATAL_ERROR "pkg-config consumer printed \"${run_out}\"")
endif()

# The installed tool runs.
run("${prefix}/bin/sitecfg" -h)
if(NOT run_err MATCHES "^usage: ")
  message(FATAL_ERROR "installed sitecfg -h printed \"${run_err}\"")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
