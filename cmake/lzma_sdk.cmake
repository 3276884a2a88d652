# The 7z decoder, compiled from the SDK's C sources that scripts/setup fetches.
set(_sdk "${TESSARY_LZMA_SDK_DIR}")
if(NOT EXISTS "${_sdk}/7zArcIn.c")
  message(FATAL_ERROR "7z decoder sources not found in ${_sdk}; run scripts/setup first")
endif()
set(_sdk_sources 7zAlloc.c 7zArcIn.c 7zBuf.c 7zBuf2.c 7zCrc.c 7zCrcOpt.c 7zDec.c 7zFile.c
    7zStream.c Bcj2.c Bra.c Bra86.c BraIA64.c CpuArch.c Delta.c Lzma2Dec.c LzmaDec.c
    Ppmd7.c Ppmd7Dec.c)
list(TRANSFORM _sdk_sources PREPEND "${_sdk}/")
add_library(lzma_sdk STATIC ${_sdk_sources})
target_include_directories(lzma_sdk SYSTEM PUBLIC "${_sdk}")
target_compile_definitions(lzma_sdk PUBLIC Z7_PPMD_SUPPORT _7ZIP_PPMD_SUPPPORT)
set_target_properties(lzma_sdk PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
target_compile_options(lzma_sdk PRIVATE -w)
# The decoder reads little-endian fields with deliberate unaligned loads on x86,
# and its BCJ2 path adds 0 to a null pointer; both are harmless there.
if(TESSARY_SANITIZE OR TESSARY_FUZZ)
  target_compile_options(lzma_sdk PRIVATE -fno-sanitize=alignment,pointer-overflow)
endif()
