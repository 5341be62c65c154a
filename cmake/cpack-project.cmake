# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).

# Every time in the package is the sources' time, so that two builds of the
# same sources give the same bytes: SOURCE_DATE_EPOCH when the caller set it,
# else the time of the last commit, else that of the newest changelog entry
# (a copy of the sources without git's history). CPack takes it from there
# for the files' times in the .deb and the .zip.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_OREPACK_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE source_date RESULT_VARIABLE git_status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR NOT source_date MATCHES "^[0-9]+$")
    execute_process(
      COMMAND dpkg-parsechangelog -l "${CPACK_OREPACK_SOURCE_DIR}/packaging/debian/changelog"
              -S Timestamp
      OUTPUT_VARIABLE source_date OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT source_date MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for the package's files: set SOURCE_DATE_EPOCH, or "
                        "install dpkg-dev to read it from packaging/debian/changelog")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${source_date}")
endif()

# A .deb built for another processor: dpkg-shlibdeps finds the C library in
# the cross compiler's folder, whose package names it with the architecture
# (libc6:arm64). Installed on that system the package depends on the
# system's own libc6, as a package built there would say.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_OREPACK_CROSS_LIBRARY_DIR)
  execute_process(
    COMMAND dpkg-shlibdeps -O "-l${CPACK_OREPACK_CROSS_LIBRARY_DIR}" "-e${CPACK_OREPACK_PROGRAM}"
    WORKING_DIRECTORY "${CPACK_OREPACK_SHLIBDEPS_DIR}"
    OUTPUT_VARIABLE substitutions ERROR_VARIABLE shlibdeps_errors RESULT_VARIABLE shlibdeps_status)
  if(NOT shlibdeps_status EQUAL 0 OR NOT substitutions MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_OREPACK_PROGRAM}:\n${shlibdeps_errors}")
  endif()
  string(REGEX REPLACE "([a-z0-9][a-z0-9.+-]*):[a-z0-9]+" "\\1" depends "${CMAKE_MATCH_1}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
