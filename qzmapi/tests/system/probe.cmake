# qzmapi_probe: a test tool the system tests (tests/system/test_api*.py) run
# inside test hosts to drive the client API against real daemons. It is
# built beside the tests, so it is never installed with the programs; the
# tests copy it into each host's bin/.
add_executable(qzmapi_probe ${CMAKE_CURRENT_LIST_DIR}/api_probe.cpp)
target_link_libraries(qzmapi_probe PRIVATE qzmapi)
set_target_properties(qzmapi_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
