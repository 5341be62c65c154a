# Installing orepack, and its packages, made with cpack: the .deb of the
# Linux builds, and the .zip of the Windows build (windows-zip.cmake). The
# same sources give the same bytes in either (scripts/check-reproducible):
# cpack-project.cmake gives the files the sources' time before cpack packs,
# and cpack-post-build.cmake fixes the modes in the .deb after.

include(GNUInstallDirs)
install(TARGETS orepack RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
if(NOT WIN32)
  # A stripped install (cpack's, or `cmake --install --strip`) also drops the
  # compilers' version strings in .comment and any .note section, as
  # Debian's dh_strip does: nothing reads them.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orepack\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT program)
endif()
install(FILES orepack.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT manual)

# Debian ships manual pages compressed with gzip -9n (no name, no time, so the
# same page always gives the same bytes). The .deb takes this copy instead of
# the plain page; a plain `cmake --install` leaves it out.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(compressed_manual "${PROJECT_BINARY_DIR}/man/orepack.1.gz")
add_custom_command(
  OUTPUT "${compressed_manual}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/orepack.1" man/orepack.1
  COMMAND "${GZIP_EXECUTABLE}" -9nf man/orepack.1
  DEPENDS orepack.1
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
  COMMENT "Compressing the manual page"
  VERBATIM)
install(FILES "${compressed_manual}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT debian_manual EXCLUDE_FROM_ALL)

# The .deb's copyright file (Debian's machine-readable format) and its
# changelog, gzipped the same way, in /usr/share/doc/orepack, and the one
# lintian finding it accepts, with the reason, where lintian looks for it.
set(debian_dir "${PROJECT_SOURCE_DIR}/packaging/debian")
set(compressed_changelog "${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz")
add_custom_command(
  OUTPUT "${compressed_changelog}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${debian_dir}/changelog" doc/changelog.Debian
  COMMAND "${GZIP_EXECUTABLE}" -9nf doc/changelog.Debian
  DEPENDS packaging/debian/changelog
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
install(FILES "${debian_dir}/copyright" "${compressed_changelog}"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian_files EXCLUDE_FROM_ALL)
install(FILES "${debian_dir}/lintian-overrides" RENAME orepack
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        COMPONENT debian_files EXCLUDE_FROM_ALL)

# scripts/setup builds this target for the .deb, so it makes every gzipped
# file the .deb takes, the changelog too.
add_custom_target(compressed_manual ALL DEPENDS "${compressed_manual}" "${compressed_changelog}")

# The package's version is the newest entry of the changelog: the project's
# version and a Debian revision.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${debian_dir}/changelog")
file(STRINGS "${debian_dir}/changelog" changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^orepack \\((.+)-([^-)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog does not start with an entry "
                      "\"orepack (VERSION-REVISION) ...\": ${changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog's newest entry is for ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}: add an entry for it")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CMAKE_MATCH_2}")

set(OREPACK_PACKAGE_MAINTAINER "orepack maintainers <maintainers@orepack.invalid>" CACHE STRING
    "Name and address in the Maintainer field of the .deb")
set(CPACK_PACKAGE_NAME orepack)
set(CPACK_PACKAGE_VENDOR "orepack maintainers")
set(CPACK_PACKAGE_CONTACT "${OREPACK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unpacks packed files (LZMA data with a CRC-32 footer)")
set(CPACK_PACKAGE_DESCRIPTION "\
orepack unpacks packed files: a 7-byte header with a timestamp, an LZMA
payload and a 10-byte footer holding the CRC-32 and length of the data.
It checks the file from both ends, decodes the payload through a small
window, verifies the CRC-32 and only then puts the output in place, so a
damaged file never leaves a half-written output behind.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# The folders' modes are not the umask's of whoever packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# One package holding the program, the compressed manual page and the
# Debian files above.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian_manual;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian_files;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The LZMA SDK and the C++ runtime are linked in; dpkg-shlibdeps finds the
# C library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
  # Built for another processor with Debian's cross compilers: the package is
  # for that architecture, and its C library is the cross compiler's
  # (cpack-project.cmake).
  execute_process(
    COMMAND dpkg-architecture -t "${CMAKE_LIBRARY_ARCHITECTURE}" -q DEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_OREPACK_CROSS_LIBRARY_DIR "${CMAKE_FIND_ROOT_PATH}/lib")
  set(CPACK_OREPACK_PROGRAM "${PROJECT_BINARY_DIR}/orepack")
  set(CPACK_OREPACK_SHLIBDEPS_DIR "${PROJECT_BINARY_DIR}/shlibdeps")
  file(WRITE "${CPACK_OREPACK_SHLIBDEPS_DIR}/debian/control" "")
endif()
set(CPACK_OREPACK_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/cpack-post-build.cmake")
if(WIN32)
  # A .zip instead, with the program and its documents in one folder,
  # orepack-<version>-win64/.
  include("${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake")
endif()
include(CPack)
