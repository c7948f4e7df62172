cmake_minimum_required(VERSION 3.21)
# Writes the import library of an x86 DLL whose __stdcall exports carry undecorated names.
# Hosts compiled with mingw-w64 refer to `name@bytes`; the DLL exports `name`. The argument
# sizes come from the compiled objects, the names from the export table.
#   -DDEF=<export .def> -DOBJECTS=<objects joined by |> -DNM=<nm> -DDLLTOOL=<dlltool>
#   -DDLL_NAME=<Corvane.dll> -DWORK_DEF=<decorated .def to write> -DIMPORT_LIBRARY=<.dll.a>
file(STRINGS "${DEF}" def_lines)
set(names "")
set(in_exports FALSE)
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND names "${line}")
  endif()
endforeach()

string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND "${NM}" -g --defined-only ${objects} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)

set(decorated "LIBRARY ${DLL_NAME}\nEXPORTS\n")
foreach(name IN LISTS names)
  if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
    message(FATAL_ERROR "export ${name} is not a __stdcall function of the objects")
  endif()
  string(APPEND decorated "    ${name}@${CMAKE_MATCH_1}\n")
endforeach()
file(WRITE "${WORK_DEF}" "${decorated}")
execute_process(COMMAND "${DLLTOOL}" --kill-at --input-def "${WORK_DEF}" --dllname "${DLL_NAME}"
                        --output-lib "${IMPORT_LIBRARY}" COMMAND_ERROR_IS_FATAL ANY)
