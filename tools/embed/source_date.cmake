# Writes the instant (whole seconds since the Unix epoch) that dates the embedded web UI to
# OUTPUT: SOURCE_DATE_EPOCH when it is set, else the committer time of the checkout's last
# commit, else nothing (a tree without git history; ombrix_embed then takes the time it
# runs). The file is rewritten only when its content changes, so an unchanged date does not
# embed the bundle again.
#
# cmake -DSOURCE_DIR=<checkout> -DGIT=<git program or empty> -DOUTPUT=<file> -P source_date.cmake
set(seconds "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(seconds "$ENV{SOURCE_DATE_EPOCH}")
elseif(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE seconds RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT seconds MATCHES "^[0-9]+$")
    set(seconds "")
  endif()
endif()

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT EXISTS ${OUTPUT} OR NOT old STREQUAL seconds)
  file(WRITE ${OUTPUT} "${seconds}")
endif()
