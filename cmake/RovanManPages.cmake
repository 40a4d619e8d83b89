# Manual pages (section 1) of the programs, made at build time by help2man from each
# program's own --help and --version, with the sections the help text has no room for
# (name, files, exit status, examples) from doc/<program>.h2m.
#
# rovan_add_man_page(<target> [COMPONENT <component>])
#
# Installs <target>.1.gz to share/man/man1. Skipped without help2man, and in the
# sanitizer builds, whose programs are never installed. The target and its page are
# recorded for the rovan_installed target (cmake/RovanPackage.cmake): what a package
# holds, built without the tests.
find_program(HELP2MAN_EXECUTABLE help2man)
find_program(GZIP_EXECUTABLE gzip)
if(HELP2MAN_EXECUTABLE AND GZIP_EXECUTABLE AND NOT ROVAN_SANITIZE AND NOT ROVAN_TSAN)
  set(ROVAN_MAN_PAGES ON)
else()
  set(ROVAN_MAN_PAGES OFF)
  if(NOT ROVAN_SANITIZE AND NOT ROVAN_TSAN)
    message(WARNING "help2man not found: no manual pages (scripts/install-deps installs it)")
  endif()
endif()

function(rovan_add_man_page target)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ROVAN_INSTALLED_TARGETS ${target})
  if(NOT ROVAN_MAN_PAGES)
    return()
  endif()
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  set(_include ${PROJECT_SOURCE_DIR}/doc/${target}.h2m)
  set(_page ${CMAKE_CURRENT_BINARY_DIR}/man/${target}.1)
  # The windows read their command line before any window opens, but Qt wants a
  # platform even so. gzip -n: no name or time stamp in the compressed file.
  add_custom_command(OUTPUT ${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            ${HELP2MAN_EXECUTABLE} --no-info --section=1 --include=${_include}
            --output=${_page} $<TARGET_FILE:${target}>
    COMMAND ${GZIP_EXECUTABLE} -9nf ${_page}
    DEPENDS ${target} ${_include}
    COMMENT "Manual page of ${target}"
    VERBATIM)
  add_custom_target(${target}_man_page ALL DEPENDS ${_page}.gz)
  set_property(GLOBAL APPEND PROPERTY ROVAN_INSTALLED_TARGETS ${target}_man_page)
  install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${ARG_COMPONENT})
endfunction()
