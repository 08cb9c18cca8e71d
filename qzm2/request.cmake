# The request protocol's units, added to the daemon library, with their unit
# tests, the fuzz target and the test helper (included from daemon.cmake once
# qzm2daemon exists).
target_sources(qzm2daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/request_actions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_config_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_listings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/info_services.cpp)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/request/CMakeLists.txt)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/request/CMakeLists.txt)
endif()
