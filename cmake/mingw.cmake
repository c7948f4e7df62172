# Cross build of Corvane.dll with mingw-w64 (posix thread model), for the triple and processor
# that the including toolchain file sets; tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's `wine` starts every program in a 32-bit process, which hands a 64-bit one on through
# start.exe: a hop that costs a quarter of a second a start and, on a loaded machine, now and then
# fails ("ShellExecuteEx failed: Internal error"). Wine's 64-bit loader runs it directly.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "AMD64")
  find_program(CORVANE_WINE64 wine64 PATHS /usr/lib/wine)
endif()
if(CORVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE64})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
