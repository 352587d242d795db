# The development server setting of developer builds: which addresses a
# configure step takes, and that a release build refuses one.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P dev_server_setting_test.cmake
# With -DPROBE_URL=... (and PROBE_BUILD, PROBE_DEVELOPER) it only runs the
# setting's check once and prints the origin.
cmake_minimum_required(VERSION 3.25)
if(DEFINED PROBE_URL)
  include(${SOURCE_DIR}/cmake/dev_server.cmake)
  rilo_dev_server_origin("${PROBE_URL}" "${PROBE_BUILD}" "${PROBE_DEVELOPER}" origin)
  message(STATUS "origin=[${origin}]")
  return()
endif()

set(failures 0)
# url | build type | developer build | expected origin, or "!" and a part of the refusal
set(cases
    "||OFF|"
    "http://127.0.0.1:5173|RelWithDebInfo|ON|http://127.0.0.1:5173"
    "http://localhost:8080/|Debug|ON|http://localhost:8080"
    "http://127.0.0.1:65535|RelWithDebInfo|ON|http://127.0.0.1:65535"
    "http://127.0.0.1:5173|Release|OFF|!a Release build serves only its embedded pages"
    "http://127.0.0.1:5173|RelWithDebInfo|OFF|!needs a developer build"
    "https://127.0.0.1:5173|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://example.com:5173|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://127.0.0.1.example.com:80|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://127.0.0.1|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://127.0.0.1:5173/app/|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://127.0.0.1:0|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://127.0.0.1:05173|RelWithDebInfo|ON|!must be http://127.0.0.1:<port>"
    "http://127.0.0.1:65536|RelWithDebInfo|ON|!ports go from 1 to 65535"
    "http://127.0.0.1:9999999999|RelWithDebInfo|ON|!ports go from 1 to 65535")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 url)
  list(GET fields 1 build)
  list(GET fields 2 developer)
  list(GET fields 3 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DPROBE_URL=${url} -DPROBE_BUILD=${build}
            -DPROBE_DEVELOPER=${developer} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages: compare with the lines joined.
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
  string(SUBSTRING "${expected}" 0 1 first)
  if(first STREQUAL "!")
    string(SUBSTRING "${expected}" 1 -1 reason)
    string(FIND "${err}" "${reason}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "[${url}] ${build} developer=${developer}: expected a refusal naming \"${reason}\", got rc=${rc}: ${out}${err}")
    endif()
  else()
    string(FIND "${out}${err}" "origin=[${expected}]" at)
    if(NOT rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "[${url}] ${build} developer=${developer}: expected origin ${expected}, got rc=${rc}: ${out}${err}")
    endif()
  endif()
endforeach()

# The whole project's configure step, as a team would run it for a release.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_BUILD_TYPE=Release
          -DRILO_DEV_SERVER_URL=http://127.0.0.1:5173 -DRILO_BUILD_TESTS=OFF -DRILO_BUILD_BENCH=OFF
          -DRILO_BUILD_FUZZ=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
string(FIND "${err}" "a Release build serves only its embedded pages" at)
if(rc EQUAL 0 OR at EQUAL -1)
  message(SEND_ERROR "a Release configure step took a development server: rc=${rc}: ${err}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
