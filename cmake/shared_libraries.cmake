# pelcor_export_list(<out_var> MAP <version script> HEADER <public header> MACRO <export macro> PREFIX <name prefix>)
#
# A shared library's exported functions, read from its version script: the one list that the linker
# (Linux) and the export checks (tests/library, tests/windows) take. The list must name each function
# that the public header declares with the export macro once, and nothing else; configuring fails
# otherwise. A change to either file configures again.
function(pelcor_export_list out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAP;HEADER;MACRO;PREFIX" "")
  file(STRINGS ${arg_MAP} exported REGEX "^[ \t]+${arg_PREFIX}[A-Za-z_]+;")
  list(TRANSFORM exported REPLACE "^[ \t]+([A-Za-z_]+);.*$" "\\1")
  # A declaration's first line: "<MACRO> <return type> <name>(".
  file(STRINGS ${arg_HEADER} declared REGEX "^${arg_MACRO} [^(]* ${arg_PREFIX}[A-Za-z_]+\\(")
  list(TRANSFORM declared REPLACE "^${arg_MACRO} [^(]* (${arg_PREFIX}[A-Za-z_]+)\\(.*$" "\\1")
  set(sorted_exported ${exported})
  list(SORT sorted_exported)
  list(SORT declared)
  if(NOT exported OR NOT sorted_exported STREQUAL declared)
    message(FATAL_ERROR "${arg_MAP} (${sorted_exported}) and ${arg_HEADER} (${declared}) name different functions")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_MAP} ${arg_HEADER})
  set(${out_var} ${exported} PARENT_SCOPE)
endfunction()

# pelcor_library_version(<target>): on Linux the library's file carries the project's version
# (lib<name>.so.1.0.0) and its SONAME the major version (lib<name>.so.1), which programs linked with
# it record; lib<name>.so, the name the linker looks for, links to it. Windows knows no SONAME: the
# DLL keeps its one name.
function(pelcor_library_version target)
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endfunction()

# pelcor_install_pkgconfig(<name> LIBRARY <file stem> DESCRIPTION <text>): <name>.pc for pkg-config,
# installed to <libdir>/pkgconfig, so that a C program builds with
# `cc prog.c $(pkg-config --cflags --libs <name>)`. The libraries are the package's own, in
# <libdir>/pelcorpanel, so the flags carry a run path to them: the program runs without
# LD_LIBRARY_PATH. The headers are in <includedir>/pelcorpanel. The file is written at install time,
# for the prefix installed to (cmake --install --prefix, /usr in the Debian package).
function(pelcor_install_pkgconfig name)
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY;DESCRIPTION" "")
  set(PC_NAME ${name})
  set(PC_LIBRARY ${arg_LIBRARY})
  set(PC_DESCRIPTION ${arg_DESCRIPTION})
  set(PC_PREFIX "@PC_PREFIX@")  # kept for the install step
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.in)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/pkgconfig.pc.in ${staged} @ONLY)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name}.pc)
  install(CODE "
    set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${staged}\" \"${output}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE FILES \"${output}\")")
endfunction()
