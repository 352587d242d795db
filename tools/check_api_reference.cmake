# Fails when the committed declarations or command reference differ from what
# the command table generates now.
#   cmake -DTOOL=<rilo-api-reference> -DSOURCE_DIR=<tree> -DOUT_DIR=<dir> -P check_api_reference.cmake
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(COMMAND ${TOOL} ${OUT_DIR}/rilo-api.d.ts ${OUT_DIR}/commands.md RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rilo-api-reference failed (${rc})")
endif()
set(stale "")
foreach(pair "rilo-api.d.ts;web/api/rilo-api.d.ts" "commands.md;docs/commands.md")
  list(GET pair 0 generated)
  list(GET pair 1 committed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT_DIR}/${generated} ${SOURCE_DIR}/${committed}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    execute_process(COMMAND diff -u ${SOURCE_DIR}/${committed} ${OUT_DIR}/${generated})
    list(APPEND stale ${committed})
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "Out of date with src/core/command_surface.hpp: ${stale}. "
                      "Run: cmake --build build --target api-reference")
endif()
