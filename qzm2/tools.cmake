# Small programs kept beside the daemon: network, process and file helpers
# that the service scripts and operators run.
if(TARGET qzmlib)
  # The release other folders' programs print, taken from the daemon's own
  # version file (read by qzmpasswd.cmake).
  add_library(qzm_release_info INTERFACE)
  target_compile_definitions(qzm_release_info INTERFACE QZM_RELEASE="${QZMPASSWD_RELEASE}")

  add_library(qzm2_tool_parsers STATIC ${CMAKE_CURRENT_LIST_DIR}/tools/tool_parsers.cpp)
  target_include_directories(qzm2_tool_parsers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tools)
  target_link_libraries(qzm2_tool_parsers PUBLIC qzmlib)

  foreach(tool netsieve pipecall respawner crcsnap mtimecho)
    add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/tools/${tool}.cpp)
    target_link_libraries(${tool} PRIVATE qzmlib qzm2_tool_parsers)
  endforeach()
  add_executable(retirer ${CMAKE_CURRENT_LIST_DIR}/tools/retirer.cpp ${CMAKE_CURRENT_LIST_DIR}/tools/device_retire.cpp)
  target_link_libraries(retirer PRIVATE qzmlib platform_devinfo)
  add_executable(linkpeek ${CMAKE_CURRENT_LIST_DIR}/tools/linkpeek.cpp)
  target_link_libraries(linkpeek PRIVATE qzmlib platform_netif)

  qzm_add_fuzzer(fuzz_qzm2_tools ${CMAKE_CURRENT_LIST_DIR}/tests/tools/fuzz_corpus
                 ${CMAKE_CURRENT_LIST_DIR}/tests/tools/fuzz_tools.cpp LIBS qzm2_tool_parsers)
  qzm_add_pytest(qzm2.tools ${CMAKE_CURRENT_LIST_DIR}/tests/tools LABELS unit TIMEOUT 300)
endif()
