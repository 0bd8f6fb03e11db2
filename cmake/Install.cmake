# Installs the plug-in where hosts look for VST plug-ins:
#   cmake --install build --prefix ~/.local   ->  ~/.local/lib/vst/morvel.so
#   cmake --install build                     ->  /usr/local/lib/vst/morvel.so
# (morvel.dll likewise for a Windows build). Hosts search lib/vst, not the
# multiarch library folder, so the folder is fixed rather than taken from
# GNUInstallDirs.
set(MORVEL_VST_DIR lib/vst CACHE STRING "Install folder of the plug-in, relative to the prefix")
if(TARGET morvel)
  install(TARGETS morvel LIBRARY DESTINATION ${MORVEL_VST_DIR} RUNTIME DESTINATION ${MORVEL_VST_DIR})
endif()
