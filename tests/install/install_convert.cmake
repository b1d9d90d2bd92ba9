# Installs the build into a fresh prefix and converts a real camera file with the installed
# converter: the codec module must be found in the installed tree, so the image is the full
# decode, not the embedded preview.
#   cmake -DBUILD=<build dir> -DPREFIX=<scratch prefix> -DSAMPLE=<raw file> -DSIZE="W H" -P ...
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()
file(GLOB_RECURSE exe "${PREFIX}/*/tarnwick-convert")
if(NOT exe)
  message(FATAL_ERROR "no installed tarnwick-convert under ${PREFIX}")
endif()
set(out "${PREFIX}/out.ppm")
# Run from elsewhere and without the override folder, as a user would.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=TK_CODEC_DIR "${exe}" "${SAMPLE}" "${out}"
                WORKING_DIRECTORY "${PREFIX}" RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed converter failed (${rc}): ${err}")
endif()
file(READ "${out}" head LIMIT 32)
string(REGEX MATCH "^P6[ \n]+([0-9]+)[ \n]+([0-9]+)" _ "${head}")
if(NOT "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}" STREQUAL "${SIZE}")
  message(FATAL_ERROR "installed converter wrote ${CMAKE_MATCH_1}x${CMAKE_MATCH_2}, expected ${SIZE}; stderr: ${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
