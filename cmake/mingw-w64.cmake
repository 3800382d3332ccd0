# Cross build for 64-bit Windows with mingw-w64 on Debian.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers: the default names use the win32 thread model, which has no
# std::thread or std::mutex, and Asio needs them.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost and nlohmann are header-only; they come from a folder that holds links to them
# and nothing else, so that no other Linux header can be picked up by mistake.
set(TOLVENAR_WINDOWS_INCLUDES "${CMAKE_BINARY_DIR}/windows-include")
file(MAKE_DIRECTORY "${TOLVENAR_WINDOWS_INCLUDES}")
foreach(library boost nlohmann)
  if(NOT EXISTS "${TOLVENAR_WINDOWS_INCLUDES}/${library}")
    file(CREATE_LINK "/usr/include/${library}" "${TOLVENAR_WINDOWS_INCLUDES}/${library}" SYMBOLIC)
  endif()
endforeach()
# GCC 12 reports -Wrestrict falsely on std::string concatenation at -O2 (GCC bug 105329).
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TOLVENAR_WINDOWS_INCLUDES} -Wno-restrict")

# No DLL of the compiler to ship. The engine's entry point is wmain (-municode, set on the
# engine itself: GoogleTest's runner has a plain main). No subsystem flag here: these flags come
# before a target's own, and with -mconsole on the line the tray program's -mwindows is lost.
# Programs are console programs unless they ask for the window subsystem.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
