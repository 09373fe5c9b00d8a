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

# check_consumer(<label> <program> <shared|static> [<command prefix>...]): the
# program links the library in the form named, runs (behind the prefix, e.g.
# an environment) and prints what the installed error database says.
function(check_consumer label program form)
  run(${READELF} -d "${program}")
  if(form STREQUAL "shared" AND NOT run_out MATCHES "NEEDED[^\n]*\\[libbrovaclient\\.so\\.1\\]")
    message(FATAL_ERROR "${label}: does not need libbrovaclient.so.1:\n${run_out}")
  elseif(form STREQUAL "static" AND run_out MATCHES "\\[libbrovaclient[^]]*\\]")
    message(FATAL_ERROR "${label}: linked statically but needs a shared libbrovaclient:\n${run_out}")
  endif()
  run(${ARGN} "${program}")
  if(NOT run_out STREQUAL "-1203 TM_ERR_RECEIVE\n")
    message(FATAL_ERROR "${label} printed \"${run_out}\"")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

file(GLOB_RECURSE pc_files "${prefix}/*/brovaclient.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one brovaclient.pc below ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)

foreach(installed include/brovaclient.h share/brova/config/BrovaErrorDB.xml bin/sitecfg)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The archive, the shared library under its full version, and the two links:
# the SONAME for programs, the bare name for the linker.
if(NOT EXISTS "${libdir}/libbrovaclient.a" OR IS_SYMLINK "${libdir}/libbrovaclient.so.1.1.0"
   OR NOT EXISTS "${libdir}/libbrovaclient.so.1.1.0")
  message(FATAL_ERROR "libbrovaclient.a and the file libbrovaclient.so.1.1.0 are not both in ${libdir}")
endif()
foreach(link_target IN ITEMS "libbrovaclient.so=libbrovaclient.so.1" "libbrovaclient.so.1=libbrovaclient.so.1.1.0")
  string(REPLACE "=" ";" link_target "${link_target}")
  list(GET link_target 0 link)
  list(GET link_target 1 target)
  file(READ_SYMLINK "${libdir}/${link}" points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${link} points to \"${points_to}\", not ${target}")
  endif()
endforeach()

# The package refers to its dependencies by target name; a path of the
# machine it was built on would not hold on another one.
file(GLOB targets_files "${libdir}/cmake/brovaclient/brovaclientTargets*.cmake")
foreach(f ${targets_files})
  file(READ "${f}" text)
  string(REGEX MATCHALL "[\"; (]/[^\"; )]+" absolute "${text}")
  if(absolute)
    message(FATAL_ERROR "${f} names absolute paths: ${absolute}")
  endif()
endforeach()

set(ENV{KORVEL_Brova_Client_Home} "${prefix}/share/brova")

# CMake package, both targets.
foreach(form shared static)
  set(target brova::brovaclient)
  if(form STREQUAL "static")
    set(target brova::brovaclient_static)
  endif()
  set(dir "${WORK_DIR}/consumer-${form}")
  run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${dir}"
    -DCMAKE_PREFIX_PATH=${prefix} -DBROVA_TARGET=${target}
    -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  run(${CMAKE_COMMAND} --build "${dir}")
  # CMake gives the program an RPATH to the prefix's library folder.
  check_consumer("find_package consumer (${target})" "${dir}/consumer" ${form})
endforeach()

# pkg-config, from a plain C compile.
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${PKG_CONFIG} --cflags brovaclient)
separate_arguments(pc_cflags UNIX_COMMAND "${run_out}")

run(${PKG_CONFIG} --libs brovaclient)
string(STRIP "${run_out}" pc_libs)
if(NOT pc_libs MATCHES "^-L[^ ]+ -lbrovaclient$")
  message(FATAL_ERROR "pkg-config --libs: \"${pc_libs}\", expected only -L<libdir> -lbrovaclient")
endif()
separate_arguments(pc_libs UNIX_COMMAND "${pc_libs}")
run(${C_COMPILER} ${extra} "${CONSUMER_DIR}/consumer.c" -o "${WORK_DIR}/consumer-pc" ${pc_cflags} ${pc_libs})
check_consumer("pkg-config consumer" "${WORK_DIR}/consumer-pc" shared
  ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}")

# The README's static link: the flags of --static, with the library itself
# taken from its archive.
run(${PKG_CONFIG} --static --libs brovaclient)
separate_arguments(pc_libs UNIX_COMMAND "${run_out}")
foreach(lib -lxml2 -lncurses -lstdc++ -lm)
  if(NOT lib IN_LIST pc_libs)
    message(FATAL_ERROR "pkg-config --static --libs: \"${run_out}\" lacks ${lib}")
  endif()
endforeach()
list(TRANSFORM pc_libs REPLACE "^-lbrovaclient$" "-Wl,-Bstatic;-lbrovaclient;-Wl,-Bdynamic")
run(${C_COMPILER} ${extra} "${CONSUMER_DIR}/consumer.c" -o "${WORK_DIR}/consumer-pc-static" ${pc_cflags} ${pc_libs})
check_consumer("pkg-config --static consumer" "${WORK_DIR}/consumer-pc-static" static)

# The installed tool runs.
run("${prefix}/bin/sitecfg" -h)
if(NOT run_err MATCHES "^usage: ")
  message(FATAL_ERROR "installed sitecfg -h printed \"${run_err}\"")
endif()

# Without KORVEL_Brova_Client_Home, what is installed finds the error
# database of its own installation: a C program on the shared library, a C++
# program, and tmread, which carries the library inside.
unset(ENV{KORVEL_Brova_Client_Home})
check_consumer("pkg-config consumer without the client home" "${WORK_DIR}/consumer-pc" shared
  ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}")
run(${PKG_CONFIG} --libs brovaclient)
separate_arguments(pc_libs UNIX_COMMAND "${run_out}")
run(${CXX_COMPILER} ${extra} -std=c++20 "${CONSUMER_DIR}/consumer.cpp" -o "${WORK_DIR}/consumer-cpp" ${pc_cflags}
  ${pc_libs} "-Wl,-rpath,${libdir}")
run("${WORK_DIR}/consumer-cpp")
if(NOT run_out MATCHES "^TM_ERR_TIME_PARSE: [^\n]+\n$" OR run_out MATCHES "Cannot not find")
  message(FATAL_ERROR "C++ consumer without the client home printed \"${run_out}\"")
endif()
execute_process(COMMAND "${prefix}/bin/tmread" --server 127.0.0.1 --port 1 --domain a b c d --stream s R8:X
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT err MATCHES "failed \\(error -1201 TM_ERR_CONNECT\\): ")
  message(FATAL_ERROR "installed tmread without the client home: status ${status}, \"${err}\"")
endif()
# A Java program on the installed jar, its native library found on
# java.library.path.
if(JAVAC)
  file(GLOB jar "${prefix}/share/java/brova*.jar")
  list(LENGTH jar jar_count)
  if(NOT jar_count EQUAL 1)
    message(FATAL_ERROR "expected one brova jar in ${prefix}/share/java, found: ${jar}")
  endif()
  run(${JAVAC} -cp "${jar}" -d "${WORK_DIR}/java" "${CONSUMER_DIR}/Consumer.java")
  string(REPLACE "|" ";" java_env "${JAVA_ENV}")
  run(${CMAKE_COMMAND} -E env ${java_env} ${JAVA} "-Djava.library.path=${libdir}" -cp "${jar}:${WORK_DIR}/java"
    Consumer)
  if(NOT run_out MATCHES "^TM_ERR_BAD_PARAMETER: [^\n]+\n$" OR run_out MATCHES "Cannot not find")
    message(FATAL_ERROR "Java consumer without the client home printed \"${run_out}\"")
  endif()
endif()
run(${PKG_CONFIG} --variable=errordb brovaclient)
string(STRIP "${run_out}" errordb)
file(REAL_PATH "${errordb}" errordb)
file(REAL_PATH "${prefix}/share/brova/config/BrovaErrorDB.xml" installed_db)
if(NOT errordb STREQUAL installed_db)
  message(FATAL_ERROR "pkg-config --variable=errordb names \"${errordb}\", not ${installed_db}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
