# SPDX-License-Identifier: MIT
# Run by CPack on the .deb's files once they are installed in its staging
# folder, before it packs them: what Debian's packaging tools (dh_strip,
# dh_compress) would do and CPack does not.
#  - The programs, already stripped, lose the .comment section (the compiler's
#    name and version) and a plain .note section, as dh_strip removes them.
#    The named notes stay: .note.gnu.property marks the programs as built for
#    control-flow protection, .note.ABI-tag and .note.gnu.build-id are read by
#    the loader and debuggers.
#  - Manual pages are compressed with `gzip -9n`: no name, no time stamp.
#  - Folders are 0755 (files are 0644 or 0755 by their install rules): the
#    staging folders are made under the packer's umask.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

foreach(program IN LISTS CPACK_PLB_PROGRAMS)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/bin/${program}")
  if(NOT found)
    message(FATAL_ERROR "deb_staging: ${program} is not in ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
  execute_process(COMMAND ${CPACK_PLB_OBJCOPY} --remove-section=.comment --remove-section=.note ${found}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*")
foreach(page IN LISTS pages)
  if(page MATCHES "\\.[1-9][a-z]*$" AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND ${CPACK_PLB_GZIP} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
