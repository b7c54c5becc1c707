# SPDX-License-Identifier: MIT
# Flags for every program of the product, set before its targets.

# The same sources give the same bytes wherever they are built: no build
# folder in the programs (the debug build keeps real paths, for the
# debugger), and no link time stamp in the Windows images.
set(plb_prefix_maps -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" plb_build_inside)
if(NOT plb_build_inside)
  list(APPEND plb_prefix_maps -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
endif()
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${plb_prefix_maps}>")
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()

# The product's code (the programs and the module) is built as Debian wants
# every program in its archive: hardened as `dpkg-buildflags` with
# hardening=+all asks, and as `hardening-check` checks, whoever builds it:
# through plb_hardening, which its targets link. Where a packager's CXXFLAGS
# already choose one of these features, their choice stands. Sanitizer builds
# are test builds and stay as they are; the Windows programs get none of
# this (MinGW's stack protector would need a DLL beside them).
add_library(plb_hardening INTERFACE)
if(NOT WIN32 AND NOT PLB_SANITIZE)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)

  target_compile_options(plb_hardening INTERFACE -Wformat -Werror=format-security)
  # The stack protector; probes below each page of a large stack frame; the
  # x86 control-flow markings (IBT, shadow stacks): each where the compiler
  # has it.
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(REGEX REPLACE "^-f|-strong$" "" feature ${flag})
    if(CMAKE_CXX_FLAGS MATCHES "-f(no-)?${feature}")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "plb_has${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      target_compile_options(plb_hardening INTERFACE ${flag})
    endif()
  endforeach()

  # Checked libc calls, which need the optimiser: in the optimised builds, or
  # in any build where the packager's flags turn the optimiser on.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    if(CMAKE_CXX_FLAGS MATCHES "(^| )-O[1-9sz]")
      target_compile_definitions(plb_hardening INTERFACE _FORTIFY_SOURCE=2)
    else()
      target_compile_definitions(plb_hardening INTERFACE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()
  endif()

  # Relocations read-only after start, all symbols bound at start.
  target_link_options(plb_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)

  # Position-independent programs, so that they load at a random address; a
  # static program (PLB_STATIC) is linked as a fixed image instead.
  if(NOT PLB_STATIC)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
endif()
