# Test servers that stand in for programs of other tracks in system tests.
if(TARGET lunwardlib)
  add_executable(lunward_test_server ${CMAKE_CURRENT_LIST_DIR}/lunward_test_server.cpp ${LUNWARD_RPC_SVC_SOURCE})
  set_source_files_properties(${LUNWARD_RPC_SVC_SOURCE} PROPERTIES COMPILE_OPTIONS "-Wno-unused-parameter;-Wno-unused-variable;-Wno-cast-function-type")
  target_link_libraries(lunward_test_server PRIVATE lunwardlib)
  set_target_properties(lunward_test_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
