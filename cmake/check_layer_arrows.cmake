# Fails when a declared layer arrow is used by nothing.
#
#   cmake -DLAYER_MAP=<file> -DSRC=<source folder> -P check_layer_arrows.cmake
#
# LAYER_MAP is the script ombrix_write_layer_map (cmake/layers.cmake) writes: the folders
# lowest first (OMBRIX_LAYER_FOLDERS) and what each declares it uses (OMBRIX_USES_<name>,
# slashes as underscores). The includes of a folder are the quoted includes of the files
# directly in it (its subfolders are layers of their own); an include "a/b/c.h" lands in
# the folder a/b when a/b is declared, and other includes (outside libraries, generated
# files) land nowhere.
#
# A folder reaches itself and whatever its used folders reach. An arrow F -> X is used
# when an include of F lands in X, or when without it an include of some folder (F, or a
# folder above that reaches F) would land in a folder it no longer reaches: the arrow
# carries what a used folder may use. Every other arrow is reported, and the check fails.
cmake_minimum_required(VERSION 3.25)

if(NOT LAYER_MAP OR NOT SRC)
  message(FATAL_ERROR "usage: cmake -DLAYER_MAP=<file> -DSRC=<source folder> -P check_layer_arrows.cmake")
endif()
include(${LAYER_MAP})

function(name_of folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# INC_<name>: the declared folders other than itself that a folder's includes land in.
foreach(folder IN LISTS OMBRIX_LAYER_FOLDERS)
  name_of(${folder} name)
  file(GLOB files LIST_DIRECTORIES false ${SRC}/${folder}/*)
  set(landed "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      get_filename_component(dir "${included}" DIRECTORY)
      if(NOT dir STREQUAL folder AND dir IN_LIST OMBRIX_LAYER_FOLDERS)
        list(APPEND landed ${dir})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES landed)
  set(INC_${name} "${landed}")
endforeach()

# Whether every include of every folder lands in a folder it reaches when the one arrow
# skip_from -> skip_to is left out (empty names leave nothing out). Sets <out> to the
# first include left out of reach as "<folder> -> <folder>", or to "" when there is none.
function(first_unreached skip_from skip_to out)
  foreach(folder IN LISTS OMBRIX_LAYER_FOLDERS)
    name_of(${folder} name)
    set(reach ${folder})
    foreach(used IN LISTS OMBRIX_USES_${name})
      if(folder STREQUAL skip_from AND used STREQUAL skip_to)
        continue()
      endif()
      name_of(${used} used_name)
      list(APPEND reach ${REACH_${used_name}})
    endforeach()
    list(REMOVE_DUPLICATES reach)
    set(REACH_${name} "${reach}")
    foreach(dir IN LISTS INC_${name})
      if(NOT dir IN_LIST reach)
        set(${out} "${folder} -> ${dir}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

first_unreached("" "" broken)
if(broken)
  message(FATAL_ERROR "src/${broken}: an include lands in a folder that is not reachable; "
    "the layer map does not compile")
endif()

set(unused "")
foreach(folder IN LISTS OMBRIX_LAYER_FOLDERS)
  name_of(${folder} name)
  foreach(used IN LISTS OMBRIX_USES_${name})
    if(used IN_LIST INC_${name})
      continue()
    endif()
    first_unreached(${folder} ${used} broken)
    if(NOT broken)
      list(APPEND unused "${folder} -> ${used}")
    endif()
  endforeach()
endforeach()

list(LENGTH unused count)
if(count GREATER 0)
  foreach(arrow IN LISTS unused)
    message("unused layer arrow: ${arrow}")
  endforeach()
  message(FATAL_ERROR "${count} declared layer arrow(s) are used by no include: remove them from "
    "src/CMakeLists.txt and the uses column of src/README.md")
endif()
message(STATUS "every declared layer arrow is used")
