# SPDX-License-Identifier: MIT
# The 64-bit Windows console program: PE32+, run under 64-bit Wine. It lets the
# Windows suite run on machines that cannot start 32-bit x86 programs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PLB_MINGW_TARGET x86_64-w64-mingw32)
set(PLB_PE_FORMAT pei-x86-64)
# The 64-bit loader named directly: Debian's wine wrapper would pick the
# 32-bit one. Through scripts/wine-run, as for the 32-bit program.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run
                                  /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
