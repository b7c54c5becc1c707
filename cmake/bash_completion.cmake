# SPDX-License-Identifier: MIT
# Where bash-completion looks for a command's completion: the completionsdir
# that its pkg-config file names, taken relative to bash-completion's own
# prefix so that it lands under this install's prefix (--prefix /usr/local
# gives /usr/local/share/bash-completion/completions, which bash-completion
# also searches); the usual place under DATAROOTDIR where pkg-config or its
# file is missing.
set(plb_completions_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(plb_pc_completions_dir bash-completion completionsdir)
  pkg_get_variable(plb_pc_prefix bash-completion prefix)
  if(plb_pc_completions_dir AND plb_pc_prefix)
    string(LENGTH "${plb_pc_prefix}/" plb_prefix_length)
    string(SUBSTRING "${plb_pc_completions_dir}" 0 ${plb_prefix_length} plb_head)
    if(plb_head STREQUAL "${plb_pc_prefix}/")
      string(SUBSTRING "${plb_pc_completions_dir}" ${plb_prefix_length} -1 plb_completions_dir)
    endif()
  endif()
endif()
set(PLB_BASH_COMPLETION_DIR ${plb_completions_dir}
    CACHE STRING "Where bash completions are installed, relative to the install prefix")
