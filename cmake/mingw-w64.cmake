# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian: mingw-w64).
#
#   cmake -S . -B build/win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DDECLS_TESTS=OFF
#
# The program links the GCC and C++ runtimes statically, so decls.exe runs
# alone, without the MinGW DLLs beside it. When wine is installed it is the
# emulator CTest runs the test binary with.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DECLS_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread flavour where it is installed: GoogleTest needs the
# std::mutex that the win32 flavour of GCC 12 lacks. The tool runs on either.
find_program(DECLS_MINGW_CC NAMES ${DECLS_MINGW_TRIPLE}-gcc-posix
                                  ${DECLS_MINGW_TRIPLE}-gcc REQUIRED)
find_program(DECLS_MINGW_CXX NAMES ${DECLS_MINGW_TRIPLE}-g++-posix
                                   ${DECLS_MINGW_TRIPLE}-g++ REQUIRED)
set(CMAKE_C_COMPILER ${DECLS_MINGW_CC})
set(CMAKE_CXX_COMPILER ${DECLS_MINGW_CXX})
set(CMAKE_RC_COMPILER ${DECLS_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DECLS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static also takes in the thread library of the posix flavour of the
# compiler, the one runtime piece the two flags before it leave out.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(DECLS_WINE NAMES wine wine64)
  if(DECLS_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DECLS_WINE})
  endif()
endif()
