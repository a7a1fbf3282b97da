# Cross-compiling for 64-bit Windows with mingw-w64 (the posix thread model,
# for std::thread in the tests), from Linux. The programs come out as
# static executables that need only KERNEL32 and msvcrt; Wine runs them and
# the tests here (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread linked in: nothing to ship beside
# the .exe files.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(MORV_WINE NAMES wine wine64)
if(MORV_WINE)
  # Through a runner that tries again a program Wine failed to start.
  set(CMAKE_CROSSCOMPILING_EMULATOR bash ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${MORV_WINE})
endif()
