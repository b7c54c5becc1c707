# SPDX-License-Identifier: MIT
# Where the programs and their documents are installed, and, with
# PLB_PACKAGING (scripts/package turns it on), the packages made of them: on
# Linux a .deb as Debian's policy wants one; on Windows one folder with the
# programs and two texts, which scripts/package zips. Debian's documents
# (copyright, changelog.gz) are made only then: they need gzip, and a
# CHANGELOG.md whose newest section is this version.
set(PLB_MAINTAINER "parse_logo_bin developers <parse-logo-bin@localhost>" CACHE STRING
    "\"Name <address>\" of whoever answers for the .deb: its Maintainer field and changelog signature")
if(NOT PLB_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "PLB_MAINTAINER is \"Name <address>\", not \"${PLB_MAINTAINER}\"")
endif()

set(plb_programs parse_logo_bin logo_header)
if(WIN32)
  # A folder that a Windows user unpacks anywhere: the programs, and beside
  # them the README and the license with the line ends Notepad shows.
  set(plb_windows_texts ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/LICENSE.txt)
  add_custom_command(OUTPUT ${plb_windows_texts}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/README.md
            -DOUTPUT=${PROJECT_BINARY_DIR}/README.txt -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/LICENSE
            -DOUTPUT=${PROJECT_BINARY_DIR}/LICENSE.txt -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
            ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    COMMENT "Writing README.txt and LICENSE.txt for Windows" VERBATIM)
  add_custom_target(plb_windows_texts ALL DEPENDS ${plb_windows_texts})
  install(TARGETS ${plb_programs} RUNTIME DESTINATION .)
  install(FILES ${plb_windows_texts} DESTINATION .)
else()
  install(TARGETS ${plb_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(NOT PLB_PACKAGING)
  return()
endif()

set(CPACK_PACKAGE_NAME parse-logo-bin)
set(CPACK_PACKAGE_VENDOR "${PLB_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_CONTACT "${PLB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "parse_logo_bin, started in a directory that holds
logo_no_compressed_header.bin and logo_compressed.bin, puts the first file
in front of the second and deletes it. The result is built in a temporary
file, synced to disk and moved into place in one step, so that a crash or a
power loss at any moment leaves either the old files or the complete result.

logo_header extracts the 16-byte header at the start of a logo file into a
file of its own, or cuts it off the file through the same durable replace.")
  # Depends on the C and C++ libraries the programs were linked with, as
  # dpkg-shlibdeps reads them from the programs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # What CPack leaves and Debian's tools do: the compiler's .comment and
  # .note sections taken out, manual pages compressed as Debian asks, and
  # folders 0755 whatever the umask of whoever packs.
  find_program(PLB_GZIP gzip REQUIRED)
  set(CPACK_PLB_OBJCOPY ${CMAKE_OBJCOPY})
  set(CPACK_PLB_GZIP ${PLB_GZIP})
  set(CPACK_PLB_PROGRAMS ${plb_programs})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_staging.cmake)
endif()
include(CPack)
