# Small programs kept beside the daemon: network, process and file helpers
# that the service scripts and operators run.
if(TARGET qzmlib)
  # The release other folders' programs print, taken from the daemon's own
  # version file (read by qzmpasswd.cmake).
  add_library(qzm_release_info INTERFACE)
  target_compile_definitions(qzm_release_info INTERFACE QZM_RELEASE="${QZMPASSWD_RELEASE}")

  foreach(tool netsieve pipecall respawner crcsnap mtimecho)
    add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/tools/${tool}.cpp)
    target_link_libraries(${tool} PRIVATE qzmlib)
  endforeach()
  add_executable(linkpeek ${CMAKE_CURRENT_LIST_DIR}/tools/linkpeek.cpp)
  target_link_libraries(linkpeek PRIVATE qzmlib platform_netif)

  qzm_add_pytest(qzm2.tools ${CMAKE_CURRENT_LIST_DIR}/tests/tools LABELS unit TIMEOUT 300)
endif()
