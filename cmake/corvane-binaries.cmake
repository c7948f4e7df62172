# What the shipped Windows binaries get: a version resource, and their debug information apart.

# Gives a Windows binary a version resource (file and product version, product name and
# description) from the project's one version.
function(corvane_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(CORVANE_RC_FILETYPE VFT_DLL)
    set(CORVANE_RC_FILENAME ${name}.dll)
  else()
    set(CORVANE_RC_FILETYPE VFT_APP)
    set(CORVANE_RC_FILENAME ${name}.exe)
  endif()
  set(CORVANE_RC_DESCRIPTION "${description}")
  set(CORVANE_RC_INTERNAL_NAME ${name})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Moves a MinGW binary's DWARF into TARGET.debug beside it, linked by .gnu_debuglink for gdb:
# the binary the tests run and the archive ships is the small one, and its debug information
# stays in the build.
function(corvane_split_debug_info target)
  if(NOT MINGW OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
      $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
  # For the install rules: the debug archive ships this file.
  set_property(TARGET ${target} PROPERTY CORVANE_DEBUG_FILE $<TARGET_FILE:${target}>.debug)
endfunction()
