# The services part of the daemon (included from daemon.cmake once the
# qzm2daemon library exists): the state machine, scripts, event notifier,
# monitors, relay monitors and peer service states.
target_sources(qzm2daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/service_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netif_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fc_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_decision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_states.cpp)
target_link_libraries(qzm2daemon PUBLIC platform_netif platform_hba platform_reboot)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/services/CMakeLists.txt)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/services/CMakeLists.txt)
endif()
