# The tests of the Windows build besides the GoogleTest suite: the program on
# the bundled example, and the .zip as a user unpacks it. Built elsewhere,
# the programs run under CMAKE_CROSSCOMPILING_EMULATOR (Wine).

set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
if(emulator)
  # Wine makes its prefix on its first run, which takes a while: here, while
  # building, rather than in the tests' discovery with its time limit.
  set(prefix_ready "${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-ready")
  add_custom_command(
    OUTPUT "${prefix_ready}"
    COMMAND ${emulator} cmd /c exit 0
    COMMAND "${CMAKE_COMMAND}" -E touch "${prefix_ready}"
    COMMENT "Preparing the Wine prefix"
    VERBATIM)
  add_custom_target(wine_prefix DEPENDS "${prefix_ready}")
  add_dependencies(orepack_tests wine_prefix)
  add_dependencies(orepack_model_tests wine_prefix)
  add_dependencies(xz_streams wine_prefix)
endif()

# OREPACK_BINARY, the Example test's program and the .zip's are paths of this
# system; Wine reads a path from / on drive Z:, its view of /, which is the
# drive of the current folder that ctest gives every test.
add_test(NAME Example.Unpacks
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/check_example.sh"
          "$<TARGET_FILE:orepack>" "${PROJECT_SOURCE_DIR}/examples" ${emulator})
add_test(NAME Package.ZipHoldsProgramReadmeAndManualAndRuns
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/zip_test.sh"
          "${CMAKE_CPACK_COMMAND}" "${CMAKE_OBJDUMP}" "${PROJECT_BINARY_DIR}"
          "${PROJECT_SOURCE_DIR}" ${emulator})
set_tests_properties(Package.ZipHoldsProgramReadmeAndManualAndRuns PROPERTIES LABELS package)

# Lines in a console: only where the program runs under an emulator on this
# system, which can give it a terminal.
if(emulator)
  add_test(NAME Console.ShowsLinesAsTheyAre
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/console_test.sh"
            "$<TARGET_FILE:orepack>" "${PROJECT_SOURCE_DIR}/examples" ${emulator})
  set_tests_properties(Console.ShowsLinesAsTheyAre PROPERTIES SKIP_RETURN_CODE 77)
endif()
