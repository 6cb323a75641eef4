# Writes OUTPUT, a source file defining the short hash of the commit the sources in SOURCE_DIR are
# checked out at, or "unknown" when they are not a git checkout (or git is missing). Run at every
# build; the file is rewritten only when its text changes, so a build of the same commit
# recompiles nothing.
set(commit "unknown")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  # Sources unpacked inside some other checkout must not report that checkout's commit.
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE topStatus
    ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source)
  if(topStatus EQUAL 0)
    file(REAL_PATH "${top}" top)
  endif()
  if(topStatus EQUAL 0 AND top STREQUAL source)
    execute_process(
      COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
      OUTPUT_VARIABLE hash
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status
      ERROR_QUIET)
    if(status EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
      set(commit "${hash}")
    endif()
  endif()
endif()

set(text "// Generated at build time; do not edit.\n#include \"synth/server/BuildCommit.h\"\n\nconst char* const kAlBuildCommit = \"${commit}\";\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
