# Compiler flags shared by every target, and small helpers for declaring modules and tests.

add_library(lq_flags INTERFACE)
target_compile_options(lq_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wconversion
  -Wimplicit-fallthrough -Wformat=2)
if(LQ_WERROR)
  target_compile_options(lq_flags INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives for coroutine frames and std::variant moves.
  target_compile_options(lq_flags INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()
target_compile_definitions(lq_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_DISABLE_BOOST_ARRAY BOOST_ASIO_DISABLE_BOOST_BIND)

if(LQ_SANITIZE)
  target_compile_options(lq_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(lq_flags INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit coroutine frames instrumented by the function-type check.
    target_compile_options(lq_flags INTERFACE -fno-sanitize=function)
  endif()
endif()
if(LQ_FUZZ)
  target_compile_options(lq_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# lq_module(NAME SOURCES... DEPS ...): one static library per core module.
function(lq_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/core/src")
  target_link_libraries(${name} PUBLIC lq_flags ${ARG_DEPS})
endfunction()

# The CTest resource of the proxy ports from 7701 up, which the real application binds on the
# host: tests that run it hold this lock, so they never meet each other's listeners.
set(LQ_PROXY_PORTS_LOCK proxy_ports_7701)

# lq_test(NAME SOURCES... DEPS ... [LABELS ...] [LOCKS ...]): one GoogleTest executable, its cases
# registered with CTest; LOCKS are CTest resource locks every case holds.
function(lq_test name)
  if(NOT LQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE lq_flags ${ARG_DEPS} GTest::gmock_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/core/tests")
  set(properties ENVIRONMENT "LQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_LOCKS)
    list(APPEND properties RESOURCE_LOCK "${ARG_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# lq_fuzz(NAME SOURCES... DEPS ...): one libFuzzer target (only in the fuzz build).
function(lq_fuzz name)
  if(NOT LQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE lq_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
