# Writes the build date of the boot image as a C header, at build time:
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P build_date.cmake
# The same sources must give the same image, so the date is not the clock's:
# SOURCE_DATE_EPOCH when it is set, else the date of the last commit, and the
# clock only for a tree that is not under git.  The header is rewritten only
# when the date changes, so that nothing rebuilds needlessly.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${epoch}\", not a number of seconds since 1970")
  endif()
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP epoch "%s" UTC)
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP date "%b %d %Y %H:%M:%S" UTC)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "#define TAVIK_BUILD_DATE \"${date}\"\n")
