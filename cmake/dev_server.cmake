# The loopback development server of a developer build: an
# "http://127.0.0.1:<port>" or "http://localhost:<port>" address whose pages
# the main window shows in place of the asset table, under the same access
# policy, so that a change of a page needs only a reload.
#
# rilo_dev_server_origin(<url> <build type> <developer build> <out var>)
# sets <out var> to the origin (no trailing slash), or to "" for an empty
# <url>; anything else ends the configure step with the reason.
function(rilo_dev_server_origin url build_type developer out_var)
  if(url STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  if(build_type STREQUAL "Release")
    message(FATAL_ERROR "RILO_DEV_SERVER_URL is for developer builds; a Release build serves only its embedded "
                        "pages.")
  endif()
  if(NOT developer)
    message(FATAL_ERROR "RILO_DEV_SERVER_URL needs a developer build (-DRILO_DEVELOPER_BUILD=ON).")
  endif()
  if(NOT url MATCHES "^http://(127\\.0\\.0\\.1|localhost):([1-9][0-9]*)/?$")
    message(FATAL_ERROR "RILO_DEV_SERVER_URL must be http://127.0.0.1:<port> or http://localhost:<port>, not "
                        "\"${url}\".")
  endif()
  set(host "${CMAKE_MATCH_1}")
  set(port "${CMAKE_MATCH_2}")
  string(LENGTH "${port}" digits)
  if(digits GREATER 5 OR port GREATER 65535)
    message(FATAL_ERROR "RILO_DEV_SERVER_URL names port ${port}; ports go from 1 to 65535.")
  endif()
  set(${out_var} "http://${host}:${port}" PARENT_SCOPE)
endfunction()
