# The configuration language, the cluster model and the daemon's logging:
# the static library qzm2core that the daemon and its tools link.
# The scanner and the grammar are generated into the build tree.
find_package(FLEX REQUIRED)
find_package(BISON REQUIRED)

# The library units the model and the parser stand on.
set(qzm2core_ready TRUE)
foreach(unit memory_pool message_queue state_names sysnames ports hosts process kvilog crc16 sha1 bstring)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/qzmlib/${unit}.h AND NOT QZM2_CORE_ASSUME_QZMLIB)
    set(qzm2core_ready FALSE)
  endif()
endforeach()

if(TARGET qzmlib AND qzm2core_ready)
  set(QZM2_CONFIG_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/config_generated)
  file(MAKE_DIRECTORY ${QZM2_CONFIG_GENERATED})
  BISON_TARGET(qzm2_config_grammar ${CMAKE_CURRENT_LIST_DIR}/config_grammar.y
    ${QZM2_CONFIG_GENERATED}/config_grammar.cpp
    DEFINES_FILE ${QZM2_CONFIG_GENERATED}/config_grammar.hpp
    COMPILE_FLAGS "-Wall")
  FLEX_TARGET(qzm2_config_scanner ${CMAKE_CURRENT_LIST_DIR}/config_scanner.l
    ${QZM2_CONFIG_GENERATED}/config_scanner.cpp)
  ADD_FLEX_BISON_DEPENDENCY(qzm2_config_scanner qzm2_config_grammar)

  add_library(qzm2core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/daemon_log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/monitor_expr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_checks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_check_mode.cpp
    ${BISON_qzm2_config_grammar_OUTPUTS}
    ${FLEX_qzm2_config_scanner_OUTPUTS})
  target_include_directories(qzm2core PUBLIC ${CMAKE_CURRENT_LIST_DIR}
    PRIVATE ${QZM2_CONFIG_GENERATED})
  target_link_libraries(qzm2core PUBLIC qzmlib)
  # Generated code: flex's skeleton compares signed and unsigned sizes.
  set_source_files_properties(${FLEX_qzm2_config_scanner_OUTPUTS}
    PROPERTIES COMPILE_OPTIONS "-Wno-sign-compare;-Wno-unused-function")

  include(${CMAKE_CURRENT_LIST_DIR}/tests/config/config_tests.cmake OPTIONAL)
endif()
