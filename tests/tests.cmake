# Every test carries a label of its kind: `ctest -L unit`, `ctest -L e2e`, `ctest -L real`.

# Unit tests: one GoogleTest program over the core library.
find_package(GTest REQUIRED)
set(UNIT_TEST_SOURCES
  tests/unit/base64_test.cpp
  tests/unit/date_stamp_test.cpp
  tests/unit/dir_search_test.cpp
  tests/unit/driver_test.cpp
  tests/unit/envelope_test.cpp
  tests/unit/file_test.cpp
  tests/unit/line_reader_test.cpp
  tests/unit/maildir_test.cpp
  tests/unit/md5_test.cpp
  tests/unit/message_store_test.cpp
  tests/unit/oauth2_login_test.cpp
  tests/unit/options_test.cpp
  tests/unit/pop3_test.cpp
  tests/unit/secret_command_test.cpp
  tests/unit/server_extensions_test.cpp
  tests/unit/server_link_test.cpp
  tests/unit/smtp_test.cpp
  tests/unit/stack_config_test.cpp
  tests/unit/stack_test.cpp
  tests/unit/status_test.cpp
  tests/unit/transmit_test.cpp)
add_executable(unit_tests ${UNIT_TEST_SOURCES})
target_link_libraries(unit_tests PRIVATE voskel_core GTest::gtest GTest::gtest_main GTest::gmock)
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
# GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string's operator+.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(unit_tests PRIVATE -Wno-restrict)
endif()
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)

# End-to-end tests run the built program as a user would. Debian's own python3
# is preferred, since the real test peers (aiosmtpd) are Debian packages.
if(EXISTS /usr/bin/python3)
  set(VOSKEL_PYTHON /usr/bin/python3)
else()
  find_program(VOSKEL_PYTHON python3 REQUIRED)
endif()

# One case file per behaviour against the scripted loopback server, named in
# tests/e2e/cases.list (one name a line, without .case).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/cases.list)
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/e2e/cases.list E2E_CASES REGEX "^[^#]")
foreach(name ${E2E_CASES})
  add_test(NAME e2e.${name}
    COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/run_case.py
            --voskel $<TARGET_FILE:voskel> ${CMAKE_SOURCE_DIR}/tests/e2e/cases/${name}.case)
  set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS e2e)
endforeach()

# Scripts for what a case file cannot say (signals, timing, CPU use), against the
# scripted server (e2e) and against real servers (real).
set(E2E_SCRIPTS
  test_fault_matrix
  test_link_replies
  test_lock_unsupported
  test_log_two_runs
  test_oauth2
  test_pop3_delivery_stall
  test_pop3_large_count
  test_pop3_lock
  test_pop3_mailbox_failure
  test_pop3_mailbox_note
  test_pop3_mailbox_recovery
  test_pop3_names
  test_pop3_uidl_record
  test_pop3_sync_failure
  test_pop3_write_failure
  test_process_secrets
  test_progress_terminal
  test_queue_directory_unreadable
  test_runner_selftest
  test_smtp_queue_files
  test_stack_tls
  test_stack_tls_dovecot
  test_stack_tls_smtp
  test_stack_waits
  test_tls_library_missing)
set(REAL_SCRIPTS
  test_auth_servers
  test_delivery_agents
  test_demo
  test_doc_examples
  test_dovecot_overlap
  test_dovecot_receive
  test_dovecot_uidl
  test_fault_kill
  test_fault_kill_uidl
  test_fault_two_runs
  test_ipv6
  test_maildir_dovecot
  test_password_command
  test_peers_selftest
  test_smtp_large
  test_smtp_overlap
  test_smtp_extensions
  test_smtp_pipeline
  test_smtp_postfix
  test_smtp_send
  test_tls_when_offered)
# The program with the record's tables cut to a few entries (its own uid_list object,
# taken before the library's), so that the record's test takes with a few messages every
# path that only very large mailboxes take in the real program: chunk passes over the
# record, more suspects of an id listed twice than a chunk holds, ids passed over in the
# walk.
add_executable(voskel_small_tables src/run/main.cpp src/pop3/uid_list.cpp)
target_compile_definitions(voskel_small_tables PRIVATE VOSKEL_SMALL_UID_TABLES)
target_link_libraries(voskel_small_tables PRIVATE voskel_core)
add_test(NAME e2e.test_pop3_uidl_record.small_tables
  COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/test_pop3_uidl_record.py
          --voskel $<TARGET_FILE:voskel_small_tables>)
set_tests_properties(e2e.test_pop3_uidl_record.small_tables PROPERTIES TIMEOUT 300
                     SKIP_RETURN_CODE 77 LABELS e2e)

foreach(kind e2e real)
  string(TOUPPER ${kind} KIND)
  foreach(name ${${KIND}_SCRIPTS})
    add_test(NAME ${kind}.${name}
      COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/${kind}/${name}.py
              --voskel $<TARGET_FILE:voskel>)
    set_tests_properties(${kind}.${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS ${kind})
  endforeach()
endforeach()

# What a user installs: the install tree with the manual page, and the Debian package.
set(INSTALL_SCRIPTS
  test_install
  test_package)
foreach(name ${INSTALL_SCRIPTS})
  add_test(NAME install.${name}
    COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/install/${name}.py
            --voskel $<TARGET_FILE:voskel> --build-dir ${CMAKE_BINARY_DIR})
  set_tests_properties(install.${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS install)
endforeach()

include(${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz.cmake)

# A test file that is in its folder but not in these lists would never run.
string(REPLACE ";" "," UNIT_TEST_NAMES "${UNIT_TEST_SOURCES}")
string(REPLACE ";" "," E2E_CASE_NAMES "${E2E_CASES}")
string(REPLACE ";" "," E2E_SCRIPT_NAMES "${E2E_SCRIPTS}")
string(REPLACE ";" "," REAL_SCRIPT_NAMES "${REAL_SCRIPTS}")
string(REPLACE ";" "," INSTALL_SCRIPT_NAMES "${INSTALL_SCRIPTS}")
string(REPLACE ";" "," FUZZ_TARGET_NAMES "${FUZZ_TARGETS}")
list(TRANSFORM FUZZ_TARGETS APPEND _fuzz OUTPUT_VARIABLE FUZZ_FILE_NAMES)
string(REPLACE ";" "," FUZZ_FILE_NAMES "${FUZZ_FILE_NAMES}")
add_test(NAME e2e.every_test_registered
  COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/check_registered.py ${CMAKE_SOURCE_DIR}
          "tests/unit/*_test.cpp=${UNIT_TEST_NAMES}"
          "tests/e2e/cases/*.case=${E2E_CASE_NAMES}"
          "tests/e2e/test_*.py=${E2E_SCRIPT_NAMES}"
          "tests/real/test_*.py=${REAL_SCRIPT_NAMES}"
          "tests/install/test_*.py=${INSTALL_SCRIPT_NAMES}"
          "tests/fuzz/*_fuzz.cpp=${FUZZ_FILE_NAMES}"
          "tests/fuzz/corpus/*=${FUZZ_TARGET_NAMES}")
set_tests_properties(e2e.every_test_registered PROPERTIES LABELS e2e)

# An include of src/ that points up the folder picture of HACKING.md.
add_test(NAME e2e.includes_point_down
  COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/check_includes.py ${CMAKE_SOURCE_DIR})
set_tests_properties(e2e.includes_point_down PROPERTIES LABELS e2e)
