# The steppable wall clock of the system tests (tests/clockshift): a module
# preloaded into a daemon on a test host; the tests find it in the build
# tree's tests/ folder.
add_library(qzm_clockshift MODULE ${CMAKE_CURRENT_LIST_DIR}/clockshift.c)
target_link_libraries(qzm_clockshift PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(qzm_clockshift PROPERTIES PREFIX "" OUTPUT_NAME clockshift
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
