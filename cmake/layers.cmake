# One static library per source folder, with the folders it may use named once.
#
# ombrix_layer(<folder> [USES <folder>...]) builds src/<folder>/*.cpp (not its subfolders,
# which are layers of their own) into the library ombrix_<name> (slashes become
# underscores) and links the libraries of the folders it uses.
#
# What enforces the layering: a library compiles against an include tree of its own,
# under <build>/layers/<name>/, holding links to the headers of its own folder and of the
# folders it uses (directly or through them), and nothing else. A source that includes a
# header of a folder above it, or of a folder that is not named, fails to compile with
# "No such file or directory"; a cycle cannot be declared, since a folder can only use
# folders declared before it.
#
# Two further checks keep the map honest:
#   - every header of a folder is compiled once on its own against the folder's include
#     tree: as the first include of a source of its folder, or else through a generated
#     one-line source of the object library ombrix_<name>_headers, built with everything
#     else. A header that lacks an include it needs, or reaches a folder its own does not,
#     fails the build even when no source includes it first;
#   - ombrix_write_layer_map() records the declared folders and arrows for the test
#     layer_arrows (cmake/check_layer_arrows.cmake), which fails on an arrow nothing uses.
set(OMBRIX_SRC ${CMAKE_SOURCE_DIR}/src)
set(OMBRIX_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

function(ombrix_layer folder)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")

  # The folders this one may reach: itself, and everything its used folders reach.
  set(reach ${folder})
  set(libs "")
  foreach(used IN LISTS L_USES)
    string(REPLACE "/" "_" used_name "${used}")
    get_property(used_reach GLOBAL PROPERTY OMBRIX_REACH_${used_name})
    if(NOT DEFINED used_reach OR used_reach STREQUAL "")
      message(FATAL_ERROR "src/${folder} uses src/${used}, which is not declared before it")
    endif()
    list(APPEND reach ${used_reach})
    list(APPEND libs ombrix_${used_name})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set_property(GLOBAL PROPERTY OMBRIX_REACH_${name} "${reach}")
  set_property(GLOBAL APPEND PROPERTY OMBRIX_LAYER_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY OMBRIX_USES_${name} "${L_USES}")

  # The include tree: one link per header, so that a subfolder which is a layer of its
  # own stays out of reach of its parent.
  set(tree ${OMBRIX_LAYERS_DIR}/${name})
  file(REMOVE_RECURSE ${tree})
  foreach(dir IN LISTS reach)
    file(GLOB headers CONFIGURE_DEPENDS ${OMBRIX_SRC}/${dir}/*.h ${OMBRIX_SRC}/${dir}/*.inc)
    foreach(header IN LISTS headers)
      get_filename_component(file ${header} NAME)
      file(MAKE_DIRECTORY ${tree}/${dir})
      file(CREATE_LINK ${header} ${tree}/${dir}/${file} SYMBOLIC)
    endforeach()
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${OMBRIX_SRC}/${folder}/*.cpp)
  if(sources)
    add_library(ombrix_${name} STATIC ${sources})
    target_include_directories(ombrix_${name} PRIVATE ${tree})
    target_link_libraries(ombrix_${name} PUBLIC ombrix_external ${libs})
  else()
    add_library(ombrix_${name} INTERFACE)
    target_link_libraries(ombrix_${name} INTERFACE ombrix_external ${libs})
  endif()
  set_property(GLOBAL APPEND PROPERTY OMBRIX_LAYER_LIBS ombrix_${name})

  # The header checks. A header that a source of the folder includes before any other
  # directive is compiled on its own there already; every other header gets a source of
  # its own that includes it and nothing else. A source is rewritten only when its text
  # changes, and those of headers no longer checked are deleted, so a new configure
  # compiles nothing again.
  set(first_included "")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} first_directive REGEX "^[ \t]*#" LIMIT_COUNT 1)
    if(first_directive MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      list(APPEND first_included ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(GLOB own_headers CONFIGURE_DEPENDS ${OMBRIX_SRC}/${folder}/*.h)
  set(check_dir ${CMAKE_BINARY_DIR}/header_checks/${name})
  set(checks "")
  foreach(header IN LISTS own_headers)
    get_filename_component(file ${header} NAME)
    if("${folder}/${file}" IN_LIST first_included)
      continue()
    endif()
    string(REPLACE "." "_" stem "${file}")
    set(check ${check_dir}/${stem}.cpp)
    file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${folder}/${file}\"\n" @ONLY)
    list(APPEND checks ${check})
  endforeach()
  file(GLOB stale ${check_dir}/*.cpp)
  if(checks)
    list(REMOVE_ITEM stale ${checks})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
  if(checks)
    add_library(ombrix_${name}_headers OBJECT ${checks})
    target_include_directories(ombrix_${name}_headers PRIVATE ${tree})
    target_link_libraries(ombrix_${name}_headers PRIVATE ombrix_external)
  endif()
endfunction()

# Writes the declared layers, lowest first, with their arrows as a CMake script that sets
# OMBRIX_LAYER_FOLDERS and, per folder, OMBRIX_USES_<name>: the input of
# cmake/check_layer_arrows.cmake.
function(ombrix_write_layer_map path)
  get_property(folders GLOBAL PROPERTY OMBRIX_LAYER_FOLDERS)
  set(text "set(OMBRIX_LAYER_FOLDERS \"${folders}\")\n")
  foreach(folder IN LISTS folders)
    string(REPLACE "/" "_" name "${folder}")
    get_property(uses GLOBAL PROPERTY OMBRIX_USES_${name})
    string(APPEND text "set(OMBRIX_USES_${name} \"${uses}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${path} CONTENT "${text}" @ONLY)
endfunction()
