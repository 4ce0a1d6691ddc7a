# Fuzz targets: tests/fuzz/<name>_fuzz.cpp each defines LLVMFuzzerTestOneInput, with its
# seed inputs in tests/fuzz/corpus/<name>/. Built with VOSKEL_FUZZ (Clang), each test
# fuzzes its target for VOSKEL_FUZZ_SECONDS from the seeds on; in any other build it
# replays the seeds through a plain driver. Either way: `ctest -L fuzz`.
set(FUZZ_TARGETS
  arguments
  base64
  download
  envelope
  line_reader
  pop3_pipelined
  pop3_session
  replies
  smtp_session
  stack_config
  transmit)
set(VOSKEL_FUZZ_SECONDS 4 CACHE STRING "Seconds that each fuzz test fuzzes its target")

# The targets that speak to a server get a stack without sockets in place of the host's.
set(FUZZ_FAKE_STACK pop3_pipelined pop3_session replies smtp_session)
set(FUZZ_CORE_WITHOUT_STACK
  "$<FILTER:$<TARGET_OBJECTS:voskel_core>,EXCLUDE,/stack_(posix|tls_posix)\\.cpp\\.o$>")

# What every target shares, compiled once.
add_library(fuzz_support OBJECT tests/fuzz/fuzz_support.cpp)
if(NOT VOSKEL_FUZZ)
  target_sources(fuzz_support PRIVATE tests/fuzz/replay_main.cpp)
endif()
add_library(fuzz_fake_stack OBJECT tests/fuzz/fake_stack.cpp)
target_include_directories(fuzz_fake_stack PRIVATE src)

add_custom_target(fuzz_targets)
foreach(name ${FUZZ_TARGETS})
  set(target fuzz_${name})
  add_executable(${target} tests/fuzz/${name}_fuzz.cpp)
  target_link_libraries(${target} PRIVATE fuzz_support)
  if(name IN_LIST FUZZ_FAKE_STACK)
    target_sources(${target} PRIVATE ${FUZZ_CORE_WITHOUT_STACK})
    target_include_directories(${target} PRIVATE src)
    target_link_libraries(${target} PRIVATE fuzz_fake_stack ${CMAKE_DL_LIBS})
  else()
    target_link_libraries(${target} PRIVATE voskel_core)
  endif()
  add_dependencies(fuzz_targets ${target})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(VOSKEL_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # New inputs go to the build tree's corpus, found crashes beside it; the seeds in
    # the source tree are only read.
    set(found ${CMAKE_BINARY_DIR}/fuzz/${name})
    file(MAKE_DIRECTORY ${found}/corpus)
    add_test(NAME fuzz.${name}
      COMMAND ${target} -max_total_time=${VOSKEL_FUZZ_SECONDS} -timeout=10 -max_len=8192
              -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=${found}/
              ${found}/corpus ${corpus})
  else()
    add_test(NAME fuzz.${name} COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endforeach()
