# Fails when clang-format would change a C++ source of the tree (the house style is
# .clang-format at the top). Run by CTest as `source_format`:
#   cmake -DCLANG_FORMAT=<program> -DROOT=<source tree> -P check_format.cmake
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format is not installed (scripts/dev.sh installs it)")
endif()
set(files)
foreach(folder src tests bench fuzz tools)
  file(GLOB_RECURSE found ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h)
  list(APPEND files ${found})
endforeach()
list(SORT files)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
  RESULT_VARIABLE rc ERROR_VARIABLE complaints)
if(NOT rc EQUAL 0)
  message("${complaints}")
  message(FATAL_ERROR "sources differ from the house style: run clang-format -i on the files named above")
endif()
list(LENGTH files count)
message(STATUS "${count} sources keep the house style")
