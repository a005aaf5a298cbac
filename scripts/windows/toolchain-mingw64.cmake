# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TALVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVO_MINGW}-windres)
set(CMAKE_AR ${TALVO_MINGW}-gcc-ar-posix)
set(CMAKE_RANLIB ${TALVO_MINGW}-gcc-ranlib-posix)

# Libraries come from the MinGW sysroot and the cross-built dependencies only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVO_MINGW} $ENV{TALVO_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

