# SPDX-License-Identifier: ISC
# Makes the Windows zip from the two MinGW builds:
#   cmake -DI686_DLL=build-mingw-i686/bin/morvel.dll
#         -DX86_64_DLL=build-mingw-x86_64/bin/morvel.dll
#         -DOUTPUT_DIR=build-package -P cmake/package/windows_zip.cmake
# gives OUTPUT_DIR/morvel-<version>-windows.zip, holding one folder
# morvel-<version>-windows with 32-bit\morvel.dll, 64-bit\morvel.dll,
# README.txt (where hosts look for plug-ins), LICENSE.txt (Morvel's ISC
# licence) and SHA256SUMS.txt (both DLLs).
# The version is the project's, read from project() in CMakeLists.txt.
foreach(variable I686_DLL X86_64_DLL OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "windows_zip.cmake: ${variable} is not set")
  endif()
endforeach()
foreach(dll IN ITEMS ${I686_DLL} ${X86_64_DLL})
  if(NOT EXISTS ${dll})
    message(FATAL_ERROR "windows_zip.cmake: ${dll}: no such file (build it first)")
  endif()
endforeach()

set(source_dir ${CMAKE_CURRENT_LIST_DIR}/../..)
file(READ ${source_dir}/CMakeLists.txt top)
if(NOT top MATCHES "project\\(morvel VERSION ([0-9.]+)")
  message(FATAL_ERROR "windows_zip.cmake: no project(morvel VERSION ...) in CMakeLists.txt")
endif()
set(VERSION ${CMAKE_MATCH_1})

set(name morvel-${VERSION}-windows)
get_filename_component(output_dir ${OUTPUT_DIR} ABSOLUTE)
set(stage ${output_dir}/windows-zip)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${name}/32-bit ${stage}/${name}/64-bit)
file(COPY_FILE ${I686_DLL} ${stage}/${name}/32-bit/morvel.dll)
file(COPY_FILE ${X86_64_DLL} ${stage}/${name}/64-bit/morvel.dll)
# Text files with Windows line ends, for Notepad and friends.
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows_readme.txt ${stage}/${name}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
file(READ ${source_dir}/LICENSE licence)
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${stage}/${name}/LICENSE.txt "${licence}")
set(sums "")
foreach(folder IN ITEMS 32-bit 64-bit)
  file(SHA256 ${stage}/${name}/${folder}/morvel.dll hash)
  string(APPEND sums "${hash} *${folder}/morvel.dll\r\n")
endforeach()
file(WRITE ${stage}/${name}/SHA256SUMS.txt "${sums}")

# Fixed time stamps, so that the same DLLs give the same zip.
set(zip ${output_dir}/${name}.zip)
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip --mtime=2026-01-01
                        ${name}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "Windows zip: ${zip}")
