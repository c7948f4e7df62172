# Corvane.dll for a CMake host: find_package(Corvane 0.1 CONFIG REQUIRED) gives the imported
# target Corvane::Corvane (the DLL, its import library for the host's toolchain, corvane.h).
# Its IMPORTED_LOCATION is bin/Corvane.dll, which $<TARGET_RUNTIME_DLLS:app> lists for copying
# beside a host.
# CorvaneConfigVersion.cmake accepts only a host of the same pointer size.
get_filename_component(_corvane_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET Corvane::Corvane)
  # MSVC and clang-cl link Corvane.lib; mingw-w64 links libCorvane.dll.a. On x86 each library
  # carries the decorated __stdcall names its toolchain's objects refer to.
  if(MSVC)
    set(_corvane_implibs Corvane.lib libCorvane.dll.a)
  else()
    set(_corvane_implibs libCorvane.dll.a Corvane.lib)
  endif()
  set(_corvane_implib "")
  foreach(_corvane_candidate IN LISTS _corvane_implibs)
    if(NOT _corvane_implib AND EXISTS "${_corvane_prefix}/lib/${_corvane_candidate}")
      set(_corvane_implib ${_corvane_candidate})
    endif()
  endforeach()

  add_library(Corvane::Corvane SHARED IMPORTED)
  set_target_properties(Corvane::Corvane PROPERTIES
    IMPORTED_LOCATION "${_corvane_prefix}/bin/Corvane.dll"
    IMPORTED_IMPLIB "${_corvane_prefix}/lib/${_corvane_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_corvane_prefix}/include")
  unset(_corvane_implibs)
  unset(_corvane_implib)
  unset(_corvane_candidate)
endif()

set(Corvane_INCLUDE_DIRS "${_corvane_prefix}/include")
set(Corvane_LIBRARIES Corvane::Corvane)
unset(_corvane_prefix)
