# Writes OUTPUT, a source file that names the commit the programs are built
# from (for --version). Run at every build; the file changes only when the
# commit does, or whether the checkout has local changes, so nothing else is
# rebuilt. Sources without their own git history say so.
#   cmake -DSOURCE=<source dir> -DOUTPUT=<file> -P build_id.cmake
set(build "commit unknown: no git history with the sources")
find_program(GIT git)
if(GIT)
  # The sources' own checkout, not one that happens to hold their folder.
  execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --show-toplevel
                  RESULT_VARIABLE failed OUTPUT_VARIABLE top
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE}" source)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE} rev-parse --short=12 HEAD
                    RESULT_VARIABLE failed OUTPUT_VARIABLE commit
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
      set(build "commit ${commit}")
      # A status that takes no lock, so that a build never gets in the way of
      # git commands run meanwhile.
      set(ENV{GIT_OPTIONAL_LOCKS} 0)
      execute_process(COMMAND ${GIT} -C ${SOURCE} status --porcelain --untracked-files=no
                      RESULT_VARIABLE failed OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT failed AND NOT changes STREQUAL "")
        string(APPEND build " with local changes")
      endif()
    endif()
  endif()
endif()

set(text "// Made by cmake/build_id.cmake at build time.\n#include \"cli/command_line.hpp\"\n\nconst char* cb::cli::build_id() {\n  return \"${build}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
