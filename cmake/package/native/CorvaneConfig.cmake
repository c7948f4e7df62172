# libcorvane.so for a CMake host: find_package(Corvane 0.1 CONFIG REQUIRED) gives the imported
# shared library Corvane::Corvane (libcorvane.so.0, with corvane.h's directory).
include("${CMAKE_CURRENT_LIST_DIR}/CorvaneTargets.cmake")
get_target_property(Corvane_INCLUDE_DIRS Corvane::Corvane INTERFACE_INCLUDE_DIRECTORIES)
set(Corvane_LIBRARIES Corvane::Corvane)
