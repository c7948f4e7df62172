cmake_minimum_required(VERSION 3.21)
# Writes the import libraries of Corvane.dll, whose __stdcall exports carry undecorated names:
# Corvane.lib for MSVC (and clang-cl) hosts, and on x86 libCorvane.dll.a for mingw-w64 hosts
# again (ld's would name the exports as cdecl symbols).
# On x86 hosts refer to `_name@bytes`; the argument sizes come from the compiled objects, the
# names from the export table. Corvane.lib's entries then say "undecorate", so that MSVC's
# linker imports `name`.
#   -DX86=ON|OFF -DOBJECTS=<objects joined by |> -DNM=<nm> -DDLLTOOL=<binutils dlltool>
#   -DLLVM_DLLTOOL=<llvm-dlltool> -DWORK_DIR=<dir> -DMINGW_LIBRARY=<.dll.a> -DMSVC_LIBRARY=<.lib>
include(${CMAKE_CURRENT_LIST_DIR}/corvane-exports.cmake)
corvane_read_exports(names)

if(NOT X86)
  execute_process(COMMAND "${LLVM_DLLTOOL}" -m i386:x86-64 -d "${CORVANE_DEF}" -D Corvane.dll
                          -l "${MSVC_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()

string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND "${NM}" -g --defined-only ${objects} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)

set(decorated "LIBRARY Corvane.dll\nEXPORTS\n")
foreach(name IN LISTS names)
  if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
    message(FATAL_ERROR "export ${name} is not a __stdcall function of the objects")
  endif()
  string(APPEND decorated "    ${name}@${CMAKE_MATCH_1}\n")
endforeach()
set(work_def "${WORK_DIR}/corvane-stdcall.def")
file(WRITE "${work_def}" "${decorated}")
execute_process(COMMAND "${DLLTOOL}" --kill-at --input-def "${work_def}" --dllname Corvane.dll
                        --output-lib "${MINGW_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${LLVM_DLLTOOL}" -m i386 -k -d "${work_def}" -D Corvane.dll
                        -l "${MSVC_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)
