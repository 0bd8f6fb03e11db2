# SPDX-License-Identifier: ISC
# Makes the man page of a program from its --help with help2man, gzipped:
#   cmake -DHELP2MAN=help2man -DPROGRAM=bin/morvel-render "-DSUMMARY=what it does"
#         -DVERSION=1.0 -DOUTPUT=man/morvel-render.1.gz [-DINCLUDE=sections.h2m]
#         -P cmake/package/man_page.cmake
# INCLUDE adds help2man sections (EXAMPLES, FILES, SEE ALSO) to the page.
# Our programs' usage line begins "usage:", which help2man (looking for
# "Usage:") leaves in the description; it becomes the SYNOPSIS here.
foreach(variable HELP2MAN PROGRAM SUMMARY VERSION OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake: ${variable} is not set")
  endif()
endforeach()

string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
get_filename_component(name ${PROGRAM} NAME)
set(include "")
if(DEFINED INCLUDE)
  set(include --include=${INCLUDE})
endif()
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr "--name=${SUMMARY}"
                        "--version-string=${name} ${VERSION}" ${include} --output=${page}
                        ${PROGRAM}
                COMMAND_ERROR_IS_FATAL ANY)
file(READ ${page} text)
string(REGEX MATCH "\n\\.SH DESCRIPTION\nusage: ([^ \n]+) ([^\n]*)\n(\\.PP\n)?" usage "${text}")
if(usage)
  string(REPLACE "${usage}"
                 "\n.SH SYNOPSIS\n.B ${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}\n.SH DESCRIPTION\n"
                 text "${text}")
  file(WRITE ${page} "${text}")
else()
  message(WARNING "man_page.cmake: ${PROGRAM} --help does not begin with a usage line; "
                  "the man page has no SYNOPSIS")
endif()
# -n: no name or time stamp in the archive, so equal pages give equal files.
execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
