# Cross build of the Windows executable with Debian's MinGW-w64 compilers (the posix
# thread model, so that the C++ standard library has its threads and mutexes), for 64-bit
# Windows. Executables built here run under Wine through run-under-wine.sh, which keeps a
# Wine prefix of its own inside the build folder.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WEBSERVER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WEBSERVER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WEBSERVER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${WEBSERVER_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${WEBSERVER_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${WEBSERVER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and every add_test command run the .exe files through this wrapper; its first
# argument is the Wine prefix, which the first test run creates.
set(CMAKE_CROSSCOMPILING_EMULATOR
    sh ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh ${CMAKE_BINARY_DIR}/wine-prefix)
# The launcher for a program that runs inside a private network namespace: Wine makes the
# sockets in its server, so such a program needs a server of its own, started in the same
# namespace, from a prefix that only these runs use (one at a time; tests that use it take
# the CTest resource lock named by WEBSERVER_NAMESPACE_EMULATOR_LOCK).
set(WEBSERVER_NAMESPACE_EMULATOR
    sh ${CMAKE_CURRENT_LIST_DIR}/run-under-wine.sh
    --isolated ${CMAKE_BINARY_DIR}/wine-prefix-namespace)
set(WEBSERVER_NAMESPACE_EMULATOR_LOCK wine-prefix-namespace)
