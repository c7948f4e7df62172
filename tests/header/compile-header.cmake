cmake_minimum_required(VERSION 3.21)
# Compiles header_use.c, which includes corvane.h, in each combination of the table; fails
# naming every combination that did not compile without a warning.
#   -DINCLUDE_DIR=<include/> -DSOURCE=<header_use.c> -DGCC= -DGXX= -DCLANG= -DCLANGXX=
set(strict -Wall -Wextra -Wpedantic -Werror)
# compiler | language | standard | target (native: an object for this machine; else clang's
# parse for that ABI: no Windows SDK is needed, clang's own <stdint.h> and <stddef.h> serve)
set(combinations
  "GCC|c|c89|native" "GCC|c|c99|native" "GCC|c|c11|native"
  "CLANG|c|c89|native" "CLANG|c|c99|native" "CLANG|c|c11|native"
  "GXX|c++|c++98|native" "GXX|c++|c++11|native" "GXX|c++|c++14|native" "GXX|c++|c++17|native"
  "GXX|c++|c++20|native"
  "CLANGXX|c++|c++98|native" "CLANGXX|c++|c++11|native" "CLANGXX|c++|c++14|native"
  "CLANGXX|c++|c++17|native" "CLANGXX|c++|c++20|native"
  "CLANG|c|c89|x86_64-pc-windows-msvc" "CLANG|c|c11|x86_64-pc-windows-msvc"
  "CLANG|c++|c++14|x86_64-pc-windows-msvc" "CLANG|c++|c++20|x86_64-pc-windows-msvc"
  "CLANG|c|c89|i686-pc-windows-msvc" "CLANG|c|c11|i686-pc-windows-msvc"
  "CLANG|c++|c++14|i686-pc-windows-msvc" "CLANG|c++|c++20|i686-pc-windows-msvc")

set(failed "")
foreach(entry IN LISTS combinations)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 compiler_variable)
  list(GET fields 1 language)
  list(GET fields 2 standard)
  list(GET fields 3 target)
  set(compiler "${${compiler_variable}}")
  if(target STREQUAL "native")
    set(mode -c -o ${CMAKE_CURRENT_BINARY_DIR}/header_use.o)
  else()
    set(mode --target=${target} -fsyntax-only)
  endif()
  execute_process(
    COMMAND ${compiler} ${mode} -std=${standard} ${strict} -I${INCLUDE_DIR} -x ${language} ${SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(name "${compiler} -std=${standard} (${target})")
  if(result EQUAL 0)
    message(STATUS "ok: ${name}")
  else()
    message(STATUS "FAIL: ${name}:\n${output}")
    list(APPEND failed "${name}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "corvane.h did not compile cleanly with: ${failed}")
endif()
