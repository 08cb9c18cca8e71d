# qzmmon, the cluster monitor daemon: start-up, poll loop, children and
# signals, shared segment, sockets, state files, stop and restart.
#
# qzm2daemon  every unit of the daemon but its entry (unit tests link it)
# qzmmon      the program
set(qzm2_daemon_needs
  ${PROJECT_SOURCE_DIR}/qzmlib/lockfile.h ${PROJECT_SOURCE_DIR}/qzmlib/kvisig.h
  ${PROJECT_SOURCE_DIR}/qzmlib/bitmap.h ${PROJECT_SOURCE_DIR}/qzmlib/process.h
  ${PROJECT_SOURCE_DIR}/qzmlib/ports.h ${PROJECT_SOURCE_DIR}/qzmlib/hosts.h
  ${PROJECT_SOURCE_DIR}/qzmlib/state_names.h ${PROJECT_SOURCE_DIR}/qzmlib/sysnames.h
  ${PROJECT_SOURCE_DIR}/qzmlib/memory_pool.h)
set(qzm2_daemon_ready TRUE)
foreach(need ${qzm2_daemon_needs})
  if(NOT EXISTS ${need})
    set(qzm2_daemon_ready FALSE)
  endif()
endforeach()

if(TARGET qzm2core AND TARGET qzmlib AND qzm2_daemon_ready)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)

  # Build constants: the system the daemon was built on and the commit.
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" QZM_OS_NAME)
  set(QZM_OS_RELEASE "${CMAKE_SYSTEM_VERSION}")
  set(QZM_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE QZM_VCS_IDENT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE qzm_git_result ERROR_QUIET)
  if(NOT qzm_git_result EQUAL 0 OR NOT QZM_VCS_IDENT MATCHES "^[0-9a-f]+$")
    set(QZM_VCS_IDENT "0000000000000000000000000000000000000000")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
                 ${CMAKE_CURRENT_BINARY_DIR}/daemon_generated/version.h @ONLY)

  add_library(qzm2daemon STATIC
    ${CMAKE_CURRENT_LIST_DIR}/branding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/children.cpp
    ${CMAKE_CURRENT_LIST_DIR}/daemon_seams.cpp
    ${CMAKE_CURRENT_LIST_DIR}/info_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/poll_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/port_holders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request.cpp
    ${CMAKE_CURRENT_LIST_DIR}/restart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_stamp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shared_segment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socket_handover.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state_files.cpp)
  target_include_directories(qzm2daemon PUBLIC
    ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_BINARY_DIR}/daemon_generated)
  target_link_libraries(qzm2daemon PUBLIC qzm2core qzmlib OpenSSL::Crypto)
  include(${CMAKE_CURRENT_LIST_DIR}/services.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/request.cmake OPTIONAL)
  if(TARGET qzm2heartbeat)
    target_link_libraries(qzm2daemon PUBLIC qzm2heartbeat)
  elseif(TARGET qzm2hbcore)
    target_link_libraries(qzm2daemon PUBLIC qzm2hbcore)
  endif()

  add_executable(qzmmon ${CMAKE_CURRENT_LIST_DIR}/qzmmon.cpp)
  target_link_libraries(qzmmon PRIVATE qzm2daemon)
  # Every client request is served by a fresh fork: symbols bound lazily
  # would be looked up again in each child (and its copy of the binding
  # table written), so the daemon binds them all once at start.
  target_link_options(qzmmon PRIVATE -Wl,-z,now)

  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/daemon/CMakeLists.txt)
    include(${CMAKE_CURRENT_LIST_DIR}/tests/daemon/CMakeLists.txt)
  endif()
endif()
