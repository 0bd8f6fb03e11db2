# Makes the man page of a program from its --help and --version with
# help2man, gzipped:
#   cmake -DHELP2MAN=help2man -DPROGRAM=bin/morvel-render "-DSUMMARY=what it does"
#         -DOUTPUT=man/morvel-render.1.gz -P cmake/package/man_page.cmake
# Our programs' usage line begins "usage:", which help2man leaves in the
# description; it becomes the SYNOPSIS here.
foreach(variable HELP2MAN PROGRAM SUMMARY OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake: ${variable} is not set")
  endif()
endforeach()

string(REGEX REPLACE "\\.gz$" "" page ${OUTPUT})
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr "--name=${SUMMARY}"
                        --output=${page} ${PROGRAM} COMMAND_ERROR_IS_FATAL ANY)
file(READ ${page} text)
string(REGEX MATCH "\n\\.SH DESCRIPTION\nusage: ([^ \n]+) ([^\n]*)\n(\\.PP\n)?" usage "${text}")
if(NOT usage)
  message(FATAL_ERROR "man_page.cmake: ${PROGRAM} --help does not begin with its usage line")
endif()
string(REPLACE "${usage}"
               "\n.SH SYNOPSIS\n.B ${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}\n.SH DESCRIPTION\n"
               text "${text}")
file(WRITE ${page} "${text}")
# -n: no name or time stamp in the archive, so equal pages give equal files.
execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
