# The LZMA SDK's decoder and CRC-32 as the static library lzma_sdk, which the
# program links: the SDK from LZMA_SDK_DIR, else fetched into .cache/lzma-sdk,
# with the SDK's own assembler decoder where OREPACK_ASM_DECODER asks for it
# and the processor has one. Built with the SDK's own flags and the settings
# every target takes (CMakeLists.txt), without our warnings as errors: the
# SDK is not ours to fix.
#
# Leaves for the rest of the build: lzma_sdk_dir (the SDK's C/ folder, whose
# encoder the tests build), lzma_sdk_asm_dir (its Asm/ folder),
# lzma_asm_decoder (the assembler decoder's file under it, or empty) and the
# library lzma_sdk_c_decoder (below).

set(lzma_sdk_dir "${LZMA_SDK_DIR}")
if(NOT lzma_sdk_dir)
  set(lzma_sdk_dir "${PROJECT_SOURCE_DIR}/.cache/lzma-sdk/C")
  if(NOT EXISTS "${lzma_sdk_dir}/LzmaDec.c" OR NOT EXISTS "${lzma_sdk_dir}/../Asm")
    message(STATUS "Fetching the LZMA SDK with scripts/fetch-lzma-sdk")
    execute_process(
      COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-lzma-sdk"
      RESULT_VARIABLE fetch_result OUTPUT_QUIET)
    if(NOT fetch_result EQUAL 0)
      message(STATUS "scripts/fetch-lzma-sdk failed: ${fetch_result}")
    endif()
  endif()
endif()

set(lzma_sdk_sources LzmaDec.c 7zCrc.c 7zCrcOpt.c CpuArch.c)
foreach(file IN LISTS lzma_sdk_sources ITEMS LzmaDec.h 7zCrc.h 7zVersion.h)
  if(NOT EXISTS "${lzma_sdk_dir}/${file}")
    message(FATAL_ERROR
      "The LZMA SDK was not found (no ${file} in ${lzma_sdk_dir}).\n"
      "Run scripts/fetch-lzma-sdk (needs apt-get and dpkg-dev), or download the "
      "LZMA SDK, extract it and configure with -DLZMA_SDK_DIR=<its C folder>.")
  endif()
endforeach()

file(STRINGS "${lzma_sdk_dir}/7zVersion.h" lzma_sdk_version_line
     REGEX "#define MY_VERSION_NUMBERS")
string(REGEX MATCH "\"([^\"]*)\"" _ "${lzma_sdk_version_line}")
set(LZMA_SDK_VERSION "${CMAKE_MATCH_1}" CACHE INTERNAL "The LZMA SDK's version")
message(STATUS "LZMA SDK ${LZMA_SDK_VERSION} in ${lzma_sdk_dir}")

list(TRANSFORM lzma_sdk_sources PREPEND "${lzma_sdk_dir}/")
add_library(lzma_sdk STATIC ${lzma_sdk_sources})
target_include_directories(lzma_sdk SYSTEM PUBLIC "${lzma_sdk_dir}")
# The SDK's own makefiles build with these and 64-bit file offsets (given by
# orepack_common_settings below); Z7_ST leaves out its threads.
target_compile_definitions(lzma_sdk PUBLIC Z7_ST PRIVATE _REENTRANT _LARGEFILE_SOURCE)
set_target_properties(lzma_sdk PROPERTIES C_STANDARD 99 C_EXTENSIONS ON
  POSITION_INDEPENDENT_CODE ON)

# The SDK's own assembler decoder, LzmaDec_DecodeReal_3, in place of the C
# one in LzmaDec.c (Z7_LZMA_DEC_OPT), where there is one: arm64's is GNU as
# source already; x86-64's is MASM source, which translate-lzma-asm.py (beside
# this file) turns into GNU as source for the System V or the Windows x64 ABI.
get_filename_component(lzma_sdk_asm_dir "${lzma_sdk_dir}/../Asm" ABSOLUTE)
set(lzma_asm_decoder "")
if(OREPACK_ASM_DECODER)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(lzma_asm_decoder x86/LzmaDecOpt.asm)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(lzma_asm_decoder arm64/LzmaDecOpt.S)
  endif()
endif()
if(lzma_asm_decoder)
  if(NOT EXISTS "${lzma_sdk_asm_dir}/${lzma_asm_decoder}")
    message(FATAL_ERROR
      "The LZMA SDK's assembler decoder was not found (no ${lzma_asm_decoder} in "
      "${lzma_sdk_asm_dir}). Run scripts/fetch-lzma-sdk, or configure with "
      "-DOREPACK_ASM_DECODER=OFF for the C decoder.")
  endif()
  enable_language(ASM)
  if(lzma_asm_decoder MATCHES "^x86/")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    if(WIN32)
      set(lzma_asm_abi win64)
    else()
      set(lzma_asm_abi sysv)
    endif()
    set(lzma_asm_source "${PROJECT_BINARY_DIR}/lzma_sdk/LzmaDecOpt.s")
    add_custom_command(
      OUTPUT "${lzma_asm_source}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/lzma_sdk"
      COMMAND Python3::Interpreter "${CMAKE_CURRENT_LIST_DIR}/translate-lzma-asm.py"
              --abi ${lzma_asm_abi} "${lzma_sdk_asm_dir}/${lzma_asm_decoder}" "${lzma_asm_source}"
      DEPENDS "${CMAKE_CURRENT_LIST_DIR}/translate-lzma-asm.py"
              "${lzma_sdk_asm_dir}/${lzma_asm_decoder}" "${lzma_sdk_asm_dir}/x86/7zAsm.asm"
      COMMENT "Translating the LZMA SDK's ${lzma_asm_decoder} for GNU as (${lzma_asm_abi})"
      VERBATIM)
  else()
    set(lzma_asm_source "${lzma_sdk_asm_dir}/${lzma_asm_decoder}")
  endif()
  target_sources(lzma_sdk PRIVATE "${lzma_asm_source}")
  target_compile_definitions(lzma_sdk PRIVATE Z7_LZMA_DEC_OPT)
  # Beside the assembler decoder, what is left in C (the decoder's outer
  # loop, the CRC-32) executes as many instructions at -O2 as at -O3: -O2,
  # as in the SDK's makefiles.
  target_compile_options(lzma_sdk PRIVATE $<$<CONFIG:Release>:-O2>)
  message(STATUS "LZMA decoder: the SDK's assembler decoder, ${lzma_asm_decoder}")
else()
  # The C decoder stays at the Release default -O3, which executes fewer
  # instructions than -O2 on every corpus but zeros, the most so on text
  # (cachegrind, bench/RESULTS.md).
  message(STATUS "LZMA decoder: the SDK's C decoder")
endif()

orepack_sanitize(lzma_sdk)
orepack_common_settings(lzma_sdk)
orepack_harden(lzma_sdk)

# The SDK's C decoder once more, its functions renamed with a CDecoder_
# prefix, so that it links beside lzma_sdk's: where that one is the assembler
# decoder, the program decodes each stream with whichever of the two is the
# faster on it (LZMA.cpp), and the differential fuzz target holds the two
# against each other. At the Release default -O3, as the C decoder alone.
add_library(lzma_sdk_c_decoder STATIC "${lzma_sdk_dir}/LzmaDec.c")
target_include_directories(lzma_sdk_c_decoder SYSTEM PRIVATE "${lzma_sdk_dir}")
set(c_decoder_renames "")
foreach(function IN ITEMS LzmaDec_InitDicAndState LzmaDec_Init LzmaDec_DecodeToDic
        LzmaDec_DecodeToBuf LzmaDec_FreeProbs LzmaDec_Free LzmaProps_Decode
        LzmaDec_AllocateProbs LzmaDec_Allocate LzmaDecode)
  list(APPEND c_decoder_renames ${function}=CDecoder_${function})
endforeach()
target_compile_definitions(lzma_sdk_c_decoder PRIVATE Z7_ST _REENTRANT _LARGEFILE_SOURCE
  ${c_decoder_renames})
set_target_properties(lzma_sdk_c_decoder PROPERTIES C_STANDARD 99 C_EXTENSIONS ON
  POSITION_INDEPENDENT_CODE ON)
orepack_sanitize(lzma_sdk_c_decoder)
orepack_common_settings(lzma_sdk_c_decoder)
orepack_harden(lzma_sdk_c_decoder)
