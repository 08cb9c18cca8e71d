# Heartbeats: status block, cipher envelope, network/disc/serial transports and
# the link and machine states.
#
# qzm2hbcipher  the envelope cipher alone (OpenSSL only)
# qzm2hbcore    the units that need only qzmlib: block, codecs, state rules
# qzm2heartbeat the adapters onto the daemon's model (needs qzm2core)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

add_library(qzm2hbcipher STATIC ${CMAKE_CURRENT_LIST_DIR}/heartbeat_cipher.cpp)
target_include_directories(qzm2hbcipher PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qzm2hbcipher PUBLIC OpenSSL::Crypto)

qzm_add_gtest(qzm2_heartbeat_cipher_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/cipher_test.cpp
  LIBS qzm2hbcipher)
target_compile_definitions(qzm2_heartbeat_cipher_test PRIVATE
  QZM_PYTHON="${QZM_PYTHON}"
  HB_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat")

if(TARGET qzmlib)
  add_library(qzm2hbcore STATIC
    ${CMAKE_CURRENT_LIST_DIR}/status_block.cpp)
  target_include_directories(qzm2hbcore PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qzm2hbcore PUBLIC qzm2hbcipher qzmlib)

  qzm_add_gtest(qzm2_heartbeat_block_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/status_block_test.cpp
    LIBS qzm2hbcore)
endif()

# The link rules read the model's heartbeat_state and the state names.
if(TARGET qzmlib AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/model.h
   AND EXISTS ${PROJECT_SOURCE_DIR}/qzmlib/state_names.h)
  target_sources(qzm2hbcore PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat_links.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat_net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat_disc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat_serial.cpp)
  qzm_add_gtest(qzm2_heartbeat_links_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/links_test.cpp
    LIBS qzm2hbcore)
  qzm_add_gtest(qzm2_heartbeat_net_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/net_test.cpp
    LIBS qzm2hbcore)
  qzm_add_gtest(qzm2_heartbeat_disc_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/disc_test.cpp
    LIBS qzm2hbcore)
  qzm_add_gtest(qzm2_heartbeat_serial_test
    ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/serial_test.cpp
    LIBS qzm2hbcore)
endif()

# The heartbeats inside the daemon: the model's side of the rules, the
# transmitter children and the parent's intake.  It and the daemon's units
# call each other (the daemon links it), so it names the daemon's library
# back when that exists.
if(TARGET qzm2hbcore AND TARGET qzm2core AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/heartbeat_daemon.cpp)
  add_library(qzm2heartbeat STATIC ${CMAKE_CURRENT_LIST_DIR}/heartbeat_daemon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/heartbeat_layout.cpp)
  target_include_directories(qzm2heartbeat PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qzm2heartbeat PUBLIC qzm2hbcore qzm2core $<TARGET_NAME_IF_EXISTS:qzm2daemon>)

  # Its test needs the daemon's units, whose build file comes after this
  # one: decide once the whole folder has been read.
  function(qzm2_heartbeat_daemon_test)
    if(TARGET qzm2daemon AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/daemon_test.cpp)
      qzm_add_gtest(qzm2_heartbeat_daemon_test
        ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/daemon_test.cpp
        LIBS qzm2heartbeat qzm2daemon)
      qzm_add_gtest(qzm2_heartbeat_layout_test
        ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/layout_test.cpp
        LIBS qzm2heartbeat qzm2daemon)
      # Its own configuration (a peer on all three media): its own program.
      qzm_add_gtest(qzm2_heartbeat_peer_restarts_test
        ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/peer_restarts_test.cpp
        LIBS qzm2heartbeat qzm2daemon)
    endif()
  endfunction()
  cmake_language(DEFER CALL qzm2_heartbeat_daemon_test)
endif()

if(TARGET qzm2hbcore AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/fuzz_receive.cpp)
  qzm_add_fuzzer(fuzz_qzm2_heartbeat_receive ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/fuzz_corpus
    ${CMAKE_CURRENT_LIST_DIR}/tests/heartbeat/fuzz_receive.cpp
    LIBS qzm2hbcore)
endif()
