# SPDX-License-Identifier: MIT
# The two files Debian wants in every package's documentation folder, made
# at configure time from the files the project keeps them in:
#
#   debian/copyright  LICENSE in Debian's machine-readable copyright format
#   debian/changelog  CHANGELOG.md in Debian's changelog format, each release
#                     signed by PLB_MAINTAINER
#
# (both in the build folder). The build compresses the changelog as Debian
# asks, `gzip -9n`: no name and no time in the header, so the same changelog
# gives the same bytes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(plb_debian_dir ${PROJECT_BINARY_DIR}/debian)

# Written only when the content changes, so that what is made from the file
# is not made again for nothing.
function(plb_write_if_changed path content)
  file(WRITE ${path}.new "${content}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.new)
endfunction()

# --- copyright: the MIT license, which Debian calls Expat.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE plb_license)
string(FIND "${plb_license}" "Permission is hereby granted" plb_grant_at)
if(plb_grant_at LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the MIT license's text")
endif()
string(SUBSTRING "${plb_license}" ${plb_grant_at} -1 plb_license)
string(STRIP "${plb_license}" plb_license)
# A field's continuation lines start with a space; an empty line is " .".
string(REPLACE "\n" "\n " plb_license "${plb_license}")
string(REPLACE "\n \n" "\n .\n" plb_license "${plb_license}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" plb_copyright_field "${PLB_COPYRIGHT}")
plb_write_if_changed(${plb_debian_dir}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${plb_copyright_field}
License: Expat

License: Expat
 ${plb_license}
")

# --- changelog. CHANGELOG.md holds one section per release, newest first:
#
#   ## VERSION (YYYY-MM-DD)
#
#   - a change, wrapped with two spaces
#     in front of each further line
#
# Anything before the first section is an introduction for its readers.

# The English day name of a date, which Debian's changelog dates carry.
function(plb_weekday year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${weekday} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# One list item per line: the characters that CMake's lists give a meaning
# (";", "[", "]") stand in for themselves through placeholders meanwhile.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md plb_text)
string(REPLACE "\r" "" plb_text "${plb_text}")
string(REPLACE ";" "<plb:semicolon>" plb_text "${plb_text}")
string(REPLACE "[" "<plb:open>" plb_text "${plb_text}")
string(REPLACE "]" "<plb:close>" plb_text "${plb_text}")
string(REPLACE "\n" ";" plb_lines "${plb_text}")
set(plb_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(plb_changelog "")
set(plb_trailer "")
set(plb_versions "")
foreach(line IN LISTS plb_lines)
  if(line MATCHES "^## ([0-9][0-9A-Za-z.+~]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    set(version ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_2})
    set(day ${CMAKE_MATCH_4})
    math(EXPR month "${CMAKE_MATCH_3}")
    plb_weekday(${year} ${month} ${day} weekday)
    math(EXPR month_index "${month} - 1")
    list(GET plb_months ${month_index} month_name)
    string(APPEND plb_changelog "${plb_trailer}"
           "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
    set(plb_trailer "\n -- ${PLB_MAINTAINER}  ${weekday}, ${day} ${month_name} ${year} 00:00:00 +0000\n\n")
    list(APPEND plb_versions ${version})
  elseif(line MATCHES "^##")
    message(FATAL_ERROR "CHANGELOG.md: a release is headed \"## VERSION (YYYY-MM-DD)\", not \"${line}\"")
  elseif(plb_versions STREQUAL "")
    continue()
  elseif(line MATCHES "^- (.*)$")
    string(APPEND plb_changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  +(.*)$")
    string(APPEND plb_changelog "    ${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md: a change starts with \"- \" and goes on indented: \"${line}\"")
  endif()
endforeach()
string(APPEND plb_changelog "${plb_trailer}")
string(REPLACE "<plb:semicolon>" ";" plb_changelog "${plb_changelog}")
string(REPLACE "<plb:open>" "[" plb_changelog "${plb_changelog}")
string(REPLACE "<plb:close>" "]" plb_changelog "${plb_changelog}")
string(REGEX REPLACE "\n+$" "\n" plb_changelog "${plb_changelog}")
list(GET plb_versions 0 plb_latest)
if(NOT plb_latest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's latest release is ${plb_latest}, the project's version ${PROJECT_VERSION}: "
                      "add a section for ${PROJECT_VERSION}")
endif()
plb_write_if_changed(${plb_debian_dir}/changelog "${plb_changelog}")

find_program(PLB_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${plb_debian_dir}/changelog.gz
  COMMAND ${PLB_GZIP} -9nkf ${plb_debian_dir}/changelog
  DEPENDS ${plb_debian_dir}/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(plb_debian_changelog ALL DEPENDS ${plb_debian_dir}/changelog.gz)
