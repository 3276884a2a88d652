# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain (the POSIX
# threads flavour, so std::thread works). Use through scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSARY_CROSS x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSARY_CROSS}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSARY_CROSS}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSARY_CROSS}-windres)

# Libraries come from the cross sysroot and the OpenSSL that build-windows
# made for mingw64; host programs (openssl, 7z) still run from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARY_CROSS} "${CMAKE_CURRENT_LIST_DIR}/../.deps/openssl-mingw64")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
