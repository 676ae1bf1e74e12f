# Common compile settings and small helpers used by every folder.

add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE -Wall -Wextra
  $<$<BOOL:${ORVANE_WERROR}>:-Werror>)

add_library(orvane_sanitizers INTERFACE)
# The sanitized builds are optimised a little (-O1, the presets), where GCC's
# uninitialised-use analysis reports false positives inside the standard
# library's instrumented code; the normal build keeps that warning.
if(ORVANE_SANITIZE OR ORVANE_TSAN)
  target_compile_options(orvane_sanitizers INTERFACE -Wno-maybe-uninitialized)
endif()
if(ORVANE_SANITIZE)
  target_compile_options(orvane_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orvane_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
if(ORVANE_TSAN)
  target_compile_options(orvane_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orvane_sanitizers INTERFACE -fsanitize=thread)
endif()

# orvane_sources(<out-var> <dir>): the .cpp files below <dir>, excluding the
# Tests/ and Benchmarks/ and Fuzz/ folders.  Globbed so adding a file needs no
# CMake edit.
function(orvane_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER srcs EXCLUDE REGEX "/(Tests|Benchmarks|Fuzz)/")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# orvane_test(<name> DIR <dir> LIBS <libs...>): one GoogleTest executable from
# <dir>/*.cpp, registered with CTest.
function(orvane_test name)
  cmake_parse_arguments(T "" "DIR" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${T_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
    orvane_warnings orvane_sanitizers Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${T_PROPERTIES})
endfunction()

# orvane_library(<name> <STATIC|SHARED|MODULE> DIR <dir> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library from the sources below <dir>; builds even while the folder is empty.
function(orvane_library name type)
  cmake_parse_arguments(L "" "DIR;OUTPUT_NAME" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  orvane_sources(srcs "${L_DIR}")
  if(NOT srcs)
    set(empty "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    # Written once, so a new configure does not make it (and its users) stale.
    if(NOT EXISTS "${empty}")
      file(WRITE "${empty}" "// ${name} has no sources yet.\n")
    endif()
    set(srcs "${empty}")
  endif()
  add_library(${name} ${type} ${srcs})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} orvane_sanitizers Threads::Threads
    PRIVATE ${L_PRIVATE_LIBS} orvane_warnings)
  if(L_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${L_OUTPUT_NAME})
  endif()
  if(type STREQUAL "MODULE")
    orvane_register_program(${name})
  endif()
endfunction()

# orvane_register_program(<target>): a program or plug-in that the product
# or its tools run (not a test, not a benchmark).  The `programs` target
# (the top CMakeLists.txt) builds them all: scripts/run builds it.
function(orvane_register_program target)
  set_property(GLOBAL APPEND PROPERTY ORVANE_PROGRAMS ${target})
endfunction()

# orvane_program(<name> [BENCHMARK] SOURCES <files...> LIBS <libs...>):
# registered with orvane_register_program unless it is a BENCHMARK.
function(orvane_program name)
  cmake_parse_arguments(P "BENCHMARK" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} orvane_warnings orvane_sanitizers Threads::Threads)
  if(NOT P_BENCHMARK)
    orvane_register_program(${name})
  elseif(ORVANE_SANITIZE OR ORVANE_TSAN)
    # Benchmarks measure the normal build; a sanitized one is built on demand only.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
