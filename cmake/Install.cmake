# SPDX-License-Identifier: ISC
# Installs the plug-ins where hosts look for them, and the programs:
#   cmake --install build --prefix ~/.local   ->  ~/.local/lib/vst/morvel.so
#                                                 ~/.local/lib/lv2/morvel.lv2/
#                                                 ~/.local/bin/morvel-render ...
#   cmake --install build                     ->  /usr/local/lib/vst/morvel.so
#                                                 /usr/local/lib/lv2/morvel.lv2/
#                                                 /usr/local/bin/morvel-render ...
# (morvel.dll likewise for a Windows build). Hosts search lib/vst and lib/lv2,
# not the multiarch library folder, so the folders are fixed rather than taken
# from GNUInstallDirs. The programs find the plug-in from their own folder
# (bin/../lib/vst), so an installed tree may be moved as a whole.
include(GNUInstallDirs)
set(MORVEL_VST_DIR lib/vst CACHE STRING "Install folder of the plug-in, relative to the prefix")
set(MORVEL_LV2_DIR lib/lv2 CACHE STRING "Install folder of the LV2 bundle, relative to the prefix")
# The plug-in as an installed program finds it, for "morvel/config.h".
if(IS_ABSOLUTE ${MORVEL_VST_DIR})
  set(MORVEL_INSTALLED_PLUGIN_FROM_PROGRAM ${MORVEL_VST_DIR}/morvel.so)
else()
  file(RELATIVE_PATH MORVEL_INSTALLED_PLUGIN_FROM_PROGRAM /prefix/${CMAKE_INSTALL_BINDIR}
       /prefix/${MORVEL_VST_DIR}/morvel.so)
endif()
# And the LV2 bundle likewise, and as it lies in a build tree from <build>/bin.
if(IS_ABSOLUTE ${MORVEL_LV2_DIR})
  set(MORVEL_INSTALLED_BUNDLE_FROM_PROGRAM ${MORVEL_LV2_DIR}/morvel.lv2)
else()
  file(RELATIVE_PATH MORVEL_INSTALLED_BUNDLE_FROM_PROGRAM /prefix/${CMAKE_INSTALL_BINDIR}
       /prefix/${MORVEL_LV2_DIR}/morvel.lv2)
endif()
configure_file(cmake/config.h.in ${CMAKE_BINARY_DIR}/generated/morvel/config.h @ONLY)

if(TARGET morvel)
  install(TARGETS morvel LIBRARY DESTINATION ${MORVEL_VST_DIR} RUNTIME DESTINATION ${MORVEL_VST_DIR})
endif()
if(TARGET morvel_lv2)
  install(TARGETS morvel_lv2 LIBRARY DESTINATION ${MORVEL_LV2_DIR}/morvel.lv2)
  install(FILES ${MORVEL_LV2_BUNDLE}/manifest.ttl ${MORVEL_LV2_BUNDLE}/morvel.ttl
                ${MORVEL_LV2_BUNDLE}/presets.ttl
          DESTINATION ${MORVEL_LV2_DIR}/morvel.lv2)
endif()

# The programs, each with a man page made from its --help by help2man (where
# it is installed and the build runs here; the page's NAME line comes from
# the table, its version is the project's).
set(morvel_programs
    "morvel-render\;render MIDI files through the Morvel plug-in, offline"
    "morvel-live\;play the Morvel plug-in live as a JACK client")
find_program(MORVEL_HELP2MAN help2man)
set(man_pages "")
foreach(entry IN LISTS morvel_programs)
  list(GET entry 0 program)
  list(GET entry 1 summary)
  if(NOT TARGET ${program})
    continue()
  endif()
  # OPTIONAL: a build of some targets only (the plug-ins, say) installs those.
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
  if(NOT MORVEL_HELP2MAN OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR))
    continue()
  endif()
  # A cross build's program runs under the build's emulator, through a
  # script of the program's name.
  set(runnable $<TARGET_FILE:${program}>)
  if(CMAKE_CROSSCOMPILING)
    set(runnable ${CMAKE_BINARY_DIR}/emulated/${program})
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT ${runnable}
         CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${program}> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${MORVEL_HELP2MAN} -DPROGRAM=${runnable}
            "-DSUMMARY=${summary}" -DVERSION=${PROJECT_VERSION} -DOUTPUT=${page}
            -DINCLUDE=${PROJECT_SOURCE_DIR}/cmake/package/${program}.h2m -P
            ${PROJECT_SOURCE_DIR}/cmake/package/man_page.cmake
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/package/man_page.cmake
            ${PROJECT_SOURCE_DIR}/cmake/package/${program}.h2m
    COMMENT "Man page of ${program}"
    VERBATIM)
  list(APPEND man_pages ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
endforeach()
if(man_pages)
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
elseif(NOT CMAKE_CROSSCOMPILING AND TARGET morvel-render)
  message(STATUS "No man pages: they need help2man")
endif()

# The documentation: the READMEs (the renderer's one where the main one's
# link expects it) and the copyright notice.
# The installed README is the user's part of the top one: its title and
# opening, then what lies between its user's-guide markers (not the build and
# test commands of a source tree, nor the developers' part).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "## Try it" opening_end)
string(FIND "${readme}" "<!-- The user's guide" guide_start)
string(FIND "${readme}" "<!-- End of the user's guide. -->" guide_end)
if(opening_end LESS 0 OR guide_start LESS 0 OR guide_end LESS guide_start)
  message(FATAL_ERROR "README.md: the user's guide markers are missing")
endif()
string(SUBSTRING "${readme}" 0 ${opening_end} opening)
math(EXPR guide_length "${guide_end} - ${guide_start}")
string(SUBSTRING "${readme}" ${guide_start} ${guide_length} guide)
file(WRITE ${CMAKE_BINARY_DIR}/doc/README.md "${opening}${guide}")
install(FILES ${CMAKE_BINARY_DIR}/doc/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(TARGET morvel-render)
  install(FILES programs/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/programs)
endif()
install(FILES cmake/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
