# Tests of the configuration language (included by qzm2/config.cmake).
qzm_add_gtest(qzm2_config_test
  ${CMAKE_CURRENT_LIST_DIR}/config_model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/monitor_expr_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/daemon_log_test.cpp
  LIBS qzm2core)
target_sources(qzm2_config_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/config_scanner_test.cpp)
target_include_directories(qzm2_config_test PRIVATE ${QZM2_CONFIG_GENERATED})

# The file suite runs `qzmmon -c` when the daemon is built, else this helper.
add_executable(qzm2_config_check ${CMAKE_CURRENT_LIST_DIR}/config_check_tool.cpp)
target_link_libraries(qzm2_config_check PRIVATE qzm2core)
set_target_properties(qzm2_config_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
qzm_add_pytest(qzm2_config_files ${CMAKE_CURRENT_LIST_DIR}/test_config_files.py LABELS unit TIMEOUT 120)

# Fuzzing: built in the fuzz tree only; seeds are the configuration files.
qzm_add_fuzzer(fuzz_qzm2_config ${PROJECT_SOURCE_DIR}/tests/data/config
  ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  LIBS qzm2core)
