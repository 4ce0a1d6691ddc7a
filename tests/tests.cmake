# Unit tests: one GoogleTest program over the core library.
find_package(GTest REQUIRED)
file(GLOB UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
if(UNIT_TEST_SOURCES)
  add_executable(unit_tests ${UNIT_TEST_SOURCES})
  target_link_libraries(unit_tests PRIVATE voskel_core GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  # GCC 12 at -O3 reports false -Wrestrict overlaps inside std::string's operator+.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(unit_tests PRIVATE -Wno-restrict)
  endif()
  include(GoogleTest)
  gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 30)
endif()

# End-to-end tests run the built program as a user would. Debian's own python3
# is preferred, since the real test peers (aiosmtpd) are Debian packages.
if(EXISTS /usr/bin/python3)
  set(VOSKEL_PYTHON /usr/bin/python3)
else()
  find_program(VOSKEL_PYTHON python3 REQUIRED)
endif()

# One case file per behaviour against the scripted loopback server.
file(GLOB E2E_CASES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/cases/*.case)
foreach(case ${E2E_CASES})
  get_filename_component(name ${case} NAME_WE)
  add_test(NAME e2e.${name}
    COMMAND ${VOSKEL_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/run_case.py
            --voskel $<TARGET_FILE:voskel> ${case})
  set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()

# Scripts that drive the program against the scripted server in ways a case file
# cannot say (signals, timing, CPU use), and against real servers.
file(GLOB E2E_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py
                                          ${CMAKE_SOURCE_DIR}/tests/real/test_*.py)
foreach(script ${E2E_SCRIPTS})
  get_filename_component(name ${script} NAME_WE)
  get_filename_component(dir ${script} DIRECTORY)
  get_filename_component(kind ${dir} NAME)
  add_test(NAME ${kind}.${name}
    COMMAND ${VOSKEL_PYTHON} ${script} --voskel $<TARGET_FILE:voskel>)
  set_tests_properties(${kind}.${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
