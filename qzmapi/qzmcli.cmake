# qzmcli, the operator's command line, on the client API. The command-line
# units form an object library so the unit tests drive the same code.
set(qzmcli_units cli_launch cli_switches cli_credentials cli_actions cli_status cli_listings cli_interfaces cli_pid)
set(qzmcli_sources)
foreach(unit ${qzmcli_units})
  list(APPEND qzmcli_sources ${CMAKE_CURRENT_SOURCE_DIR}/cli/${unit}.cpp)
endforeach()

add_library(qzmcli_objects OBJECT ${qzmcli_sources})
target_include_directories(qzmcli_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qzmcli_objects PUBLIC qzmapi)

add_executable(qzmcli ${CMAKE_CURRENT_SOURCE_DIR}/qzmcli.cpp)
target_link_libraries(qzmcli PRIVATE qzmcli_objects qzmapi)

# Unit tests of the command line.
qzm_add_gtest(qzmcli_switches_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/qzmcli_switches_test.cpp
              LIBS qzmcli_objects qzmapi)
# The program itself against fake daemons in a network namespace of the test's own.
qzm_add_gtest(qzmcli_commands_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/qzmcli_commands_test.cpp
              LIBS Threads::Threads)
add_dependencies(qzmcli_commands_test qzmcli)
target_compile_definitions(qzmcli_commands_test PRIVATE QZMCLI_PROGRAM="$<TARGET_FILE:qzmcli>")
