# Cross build for Windows with MinGW-w64 (posix thread model, so the standard
# thread library is complete), shared by the 64- and 32-bit toolchain files,
# which set CMAKE_SYSTEM_PROCESSOR first. Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(triple ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# REDIVOVOD_WINDOWS_DEPS: the folder that scripts/build-windows-deps.sh
# made, with Qt, OpenSSL and the header-only libraries. With it the whole
# program is built, against the shared C++ runtime that the Qt DLLs use too;
# without it only the OS layer, linked statically to run under Wine alone.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REDIVOVOD_WINDOWS_DEPS)
if(REDIVOVOD_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH
    ${REDIVOVOD_WINDOWS_DEPS}/qt ${REDIVOVOD_WINDOWS_DEPS}/openssl ${REDIVOVOD_WINDOWS_DEPS}/headers)
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
endif()

find_program(REDIVOVOD_WINE NAMES wine)
if(REDIVOVOD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${REDIVOVOD_WINE})
endif()
