# What a Windows host developer gets: bin/ (the DLL and the tool), lib/ (import libraries for
# mingw-w64 and MSVC, and the CMake package), include/, share/doc/corvane/.
include(CMakePackageConfigHelpers)

install(TARGETS Corvane corvane_cli RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
if(MINGW)
  install(FILES ${CMAKE_BINARY_DIR}/src/Corvane.lib DESTINATION lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/corvane.h DESTINATION include)

set(package_dir lib/cmake/Corvane)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CorvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/CorvaneConfig.cmake
  ${CMAKE_BINARY_DIR}/CorvaneConfigVersion.cmake DESTINATION ${package_dir})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/corvane)
# The examples without their tests (these run against the native build).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/doc/corvane/examples
  REGEX "/(csharp|python)/CMakeLists\\.txt$" EXCLUDE
  REGEX "/(CorvaneTest\\.cs|test_[a-z_]*\\.py)$" EXCLUDE
  REGEX "__pycache__" EXCLUDE)

# Release archives: cpack -G ZIP, one per architecture.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_SYSTEM_NAME windows-x86)
endif()
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_GENERATOR ZIP)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
