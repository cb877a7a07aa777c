# Fails when the committed TypeScript types of the records differ from the ones the field
# tables give (written by ombrix_tsgen into the build folder). Run by CTest as
# `api_types_drift`:
#   cmake -DGENERATED=<build's file> -DCOMMITTED=<web/src/api/generated.ts> -P check_api_types.cmake
if(NOT EXISTS ${GENERATED})
  message(FATAL_ERROR "${GENERATED} is missing: build the tree first")
endif()
if(NOT EXISTS ${COMMITTED})
  message(FATAL_ERROR "${COMMITTED} is missing: run `cmake --build <build> --target api_types`")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${GENERATED} ${COMMITTED} RESULT_VARIABLE differs)
if(differs)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND ${DIFF} -u ${COMMITTED} ${GENERATED})
  endif()
  message(FATAL_ERROR "${COMMITTED} differs from what the records' field tables give: "
    "run `cmake --build <build> --target api_types` and commit the file")
endif()
message(STATUS "${COMMITTED} is what the field tables give")
