# What a Windows host developer gets: bin/ (the DLL and the tool), lib/ (import libraries for
# mingw-w64 and MSVC, and the CMake package), include/, share/doc/corvane/; the component
# `runtime`. The split debug information of the binaries is the component `debug`, shipped in
# an archive of its own that unpacks beside them.
include(CMakePackageConfigHelpers)

set(installed_targets Corvane corvane_cli)
install(TARGETS ${installed_targets}
  RUNTIME DESTINATION bin COMPONENT runtime ARCHIVE DESTINATION lib COMPONENT runtime)
if(MINGW)
  install(FILES ${CMAKE_BINARY_DIR}/src/Corvane.lib DESTINATION lib COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane.h DESTINATION include COMPONENT runtime)

set(package_dir lib/cmake/Corvane)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CorvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/CorvaneConfig.cmake
  ${CMAKE_BINARY_DIR}/CorvaneConfigVersion.cmake DESTINATION ${package_dir} COMPONENT runtime)

# The archive's own README (the repository's speaks of building and testing it).
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION share/doc/corvane COMPONENT runtime)
# The examples without their tests (these run against the native build).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/doc/corvane/examples COMPONENT runtime
  REGEX "/(csharp|python)/CMakeLists\\.txt$" EXCLUDE
  REGEX "/(CorvaneTest\\.cs|test_[a-z_]*\\.py)$" EXCLUDE
  REGEX "__pycache__" EXCLUDE)

set(archive_components runtime)
foreach(target IN LISTS installed_targets)
  get_target_property(debug_file ${target} CORVANE_DEBUG_FILE)
  if(debug_file)
    install(FILES ${debug_file} DESTINATION bin COMPONENT debug)
    set(archive_components runtime debug)
  endif()
endforeach()

# What the archives hold and nothing else: scripts/package builds this target alone.
add_custom_target(archive_contents)
add_dependencies(archive_contents ${installed_targets})

# Release archives: cpack -G ZIP, per architecture one of the runtime and one of the debug
# files, both under the same top directory.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_SYSTEM_NAME windows-x86)
endif()
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL ${archive_components})
set(CPACK_ARCHIVE_RUNTIME_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
