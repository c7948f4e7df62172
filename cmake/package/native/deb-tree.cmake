# Run by CPack on the staged tree of the .deb, before it is packed: the man page compressed,
# /usr/share/doc/corvane/copyright (the LICENSE in Debian's machine-readable format) and
# changelog.gz, as Debian's policy asks. gzip -n: no name or time stamp in the files.
file(GLOB_RECURSE staged_pages "${CPACK_TEMPORARY_DIRECTORY}/*/${CPACK_CORVANE_MAN_DIR}/man1/corvane.1")
foreach(page IN LISTS staged_pages)
  cmake_path(GET page PARENT_PATH man1)
  cmake_path(GET man1 PARENT_PATH man)
  cmake_path(GET man PARENT_PATH share)
  cmake_path(GET share PARENT_PATH usr)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)

  set(doc "${usr}/${CPACK_CORVANE_DOC_DIR}")
  file(READ "${CPACK_CORVANE_LICENSE}" license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder "${license}")
  set(holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" "" terms "${license}")
  string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" terms "${terms}")
  file(WRITE "${doc}/copyright"
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: corvane\n\nFiles: *\nCopyright: ${holder}\nLicense: Expat\n ${terms}")
  file(REMOVE "${doc}/LICENSE")  # the copyright file says it

  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${doc}/changelog"
    "corvane (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${CPACK_PACKAGE_VERSION}.\n\n -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT staged_pages)
  message(FATAL_ERROR "deb-tree.cmake: no man page in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
