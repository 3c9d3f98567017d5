# Cross-compiling the native core for 64-bit Windows with Debian's MinGW-w64
# (apt-get install g++-mingw-w64-x86-64):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=tools/mingw-w64.cmake -DORVO_CORE_ONLY=ON
#   cmake --build build/windows
# The POSIX thread model of the compiler: its C++ runtime has std::thread
# and std::mutex (the win32 one of GCC 12 has not).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVO_MINGW x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ORVO_MINGW}-gcc-posix ${ORVO_MINGW}-gcc)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVO_MINGW}-g++-posix ${ORVO_MINGW}-g++)
find_program(CMAKE_RC_COMPILER NAMES ${ORVO_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ runtime and libgcc inside the DLL: it needs none of MinGW's DLLs beside it.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
