# The Windows build's package, made with `cpack -G ZIP`: a folder
# orepack-<version>-win64 holding orepack.exe, README.md, windows.md (what
# differs on Windows), LICENSE and the manual page rendered to plain UTF-8
# text, orepack.txt.

find_program(GROFF_EXECUTABLE groff REQUIRED)
set(manual_text "${PROJECT_BINARY_DIR}/orepack.txt")
# -P-c -P-b -P-u: no escape sequences, no overstriking, no underlining.
add_custom_command(
  OUTPUT "${manual_text}"
  COMMAND sh -c "\"$1\" -man -Tutf8 -P-c -P-b -P-u \"$2\" >\"$3\""
          render "${GROFF_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/orepack.1" "${manual_text}"
  DEPENDS orepack.1
  COMMENT "Rendering the manual page as text"
  VERBATIM)
add_custom_target(manual_text ALL DEPENDS "${manual_text}")

set(zip_files README.md docs/windows.md "${manual_text}")
if(EXISTS "${PROJECT_SOURCE_DIR}/LICENSE")
  list(APPEND zip_files LICENSE)
endif()
install(TARGETS orepack RUNTIME DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)
install(FILES ${zip_files} DESTINATION . COMPONENT windows_zip EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};windows_zip;/")
