# qzmpasswd: the password file tool, on the password units of qzmlib.
if(TARGET qzmlib)
  # The release shown in the usage text is the one the daemon reports.
  set(QZMPASSWD_RELEASE "unreleased")
  set(QZMPASSWD_RELEASE_DATE "unknown")
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/version.h.in)
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/version.h.in qzm_release_line REGEX "define qzm_release ")
    file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/version.h.in qzm_reldate_line REGEX "define qzm_reldate ")
    if(qzm_release_line MATCHES "\"([^\"]*)\"")
      set(QZMPASSWD_RELEASE "${CMAKE_MATCH_1}")
    endif()
    if(qzm_reldate_line MATCHES "\"([^\"]*)\"")
      set(QZMPASSWD_RELEASE_DATE "${CMAKE_MATCH_1}")
    endif()
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qzmpasswd_version.h.in
                 ${CMAKE_CURRENT_BINARY_DIR}/qzmpasswd_generated/qzmpasswd_version.h @ONLY)

  add_executable(qzmpasswd ${CMAKE_CURRENT_LIST_DIR}/qzmpasswd.cpp)
  target_include_directories(qzmpasswd PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/qzmpasswd_generated)
  target_link_libraries(qzmpasswd PRIVATE qzmlib)

  # Reader in a second process: checks a user's password against a file the
  # way the daemon does. Used by the tests and the demo.
  add_executable(qzmpasswd_verify ${CMAKE_CURRENT_LIST_DIR}/tests/qzmpasswd/passwd_verify.cpp)
  target_link_libraries(qzmpasswd_verify PRIVATE qzmlib)
  set_target_properties(qzmpasswd_verify PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  qzm_add_pytest(qzmpasswd.tool ${CMAKE_CURRENT_LIST_DIR}/tests/qzmpasswd LABELS unit TIMEOUT 120)
endif()
