# SPDX-License-Identifier: ISC
# The Debian package, built by CPack from the install rules of
# cmake/Install.cmake:
#   cmake --build build --target package      (or: cd build && cpack -G DEB)
# gives build/morvel_<version>_<arch>.deb (amd64 natively, arm64 in the
# cross build of cross/toolchain-linux-aarch64.cmake) with the plug-in in /usr/lib/vst,
# the LV2 bundle in /usr/lib/lv2, the programs in /usr/bin with their man
# pages, and the READMEs, copyright and changelog in /usr/share/doc/morvel.
# Its version is the project's; its dependencies are those that
# dpkg-shlibdeps finds for the binaries it holds.
#
# The Windows zip is made from the two MinGW builds by
# cmake/package/windows_zip.cmake.
# Native Linux builds, and the 64-bit ARM cross build (an arm64 package).
if(WIN32 OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64"))
  return()
endif()

# CPack reads the dependencies with dpkg-shlibdeps, which it runs on the
# files that `file` calls ELF.
find_program(MORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(MORVEL_FILE file)
if(NOT MORVEL_DPKG_SHLIBDEPS OR NOT MORVEL_FILE)
  message(STATUS "The Debian package (target package) needs dpkg-dev and file")
endif()

set(MORVEL_PACKAGE_MAINTAINER "Morvel developers <morvel@vantrelmuskar.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvel)
set(CPACK_PACKAGE_VENDOR Vantrelmuskar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MORVEL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MORVEL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# CPack would add maintainer scripts that run ldconfig, because the plug-ins
# are shared objects under /usr/lib; but the dynamic linker never searches
# lib/vst or lib/lv2, so there is nothing to do. Naming scripts of our own
# turns CPack's off; the files do not exist, so the package has none.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/no-scripts/postinst
                                       ${CMAKE_BINARY_DIR}/package/no-scripts/postrm)
# The first line is the synopsis; the rest, each line within 80 columns, the
# extended description.
set(live_description "")
if(TARGET morvel-live)
  set(live_description "\nmorvel-live plays the plug-in live, as a JACK client.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "instrument plug-in that takes its timbre from its audio input
Morvel finds each pitch cycle of the audio passing through it, turns it into
a wavetable, and eight voices play that table from MIDI notes: the notes sound
in the timbre of the track it is inserted on.
.
This package holds the Linux VST 2.0 plug-in (in /usr/lib/vst), the same
instrument as an LV2 plug-in (in /usr/lib/lv2), and the offline renderer
morvel-render, which plays a MIDI file through the plug-in into an audio
file.${live_description}")

# Debian's changelog of a native package, one entry for this version.
string(TIMESTAMP MORVEL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${CMAKE_BINARY_DIR}/package/changelog)
configure_file(cmake/package/changelog.in ${changelog} @ONLY)
# -n: no name or time stamp in the archive, so equal files give equal archives.
execute_process(COMMAND gzip -9nf ${changelog} COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
