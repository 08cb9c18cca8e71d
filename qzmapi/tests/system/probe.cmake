# qzmapi_probe: a test tool the system tests (tests/system/test_api*.py) run
# inside test hosts to drive the client API against real daemons. It lands
# in bin/ because the test hosts see the build tree's bin/ as their own.
add_executable(qzmapi_probe ${CMAKE_CURRENT_LIST_DIR}/api_probe.cpp)
target_link_libraries(qzmapi_probe PRIVATE qzmapi)
