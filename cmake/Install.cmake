# Installs the plug-ins where hosts look for them:
#   cmake --install build --prefix ~/.local   ->  ~/.local/lib/vst/morvel.so
#                                                 ~/.local/lib/lv2/morvel.lv2/
#   cmake --install build                     ->  /usr/local/lib/vst/morvel.so
#                                                 /usr/local/lib/lv2/morvel.lv2/
# (morvel.dll likewise for a Windows build). Hosts search lib/vst and lib/lv2,
# not the multiarch library folder, so the folders are fixed rather than taken
# from GNUInstallDirs.
set(MORVEL_VST_DIR lib/vst CACHE STRING "Install folder of the plug-in, relative to the prefix")
set(MORVEL_LV2_DIR lib/lv2 CACHE STRING "Install folder of the LV2 bundle, relative to the prefix")
if(TARGET morvel)
  install(TARGETS morvel LIBRARY DESTINATION ${MORVEL_VST_DIR} RUNTIME DESTINATION ${MORVEL_VST_DIR})
endif()
if(TARGET morvel_lv2)
  install(TARGETS morvel_lv2 LIBRARY DESTINATION ${MORVEL_LV2_DIR}/morvel.lv2)
  install(FILES ${MORVEL_LV2_BUNDLE}/manifest.ttl ${MORVEL_LV2_BUNDLE}/morvel.ttl
          DESTINATION ${MORVEL_LV2_DIR}/morvel.lv2)
endif()
