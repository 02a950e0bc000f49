# Cross build of the 32-bit Windows programs with mingw-w64: the programs that ship.
# The -posix compiler is required: the default win32 thread model lacks std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(VOSTREL_WINDMC i686-w64-mingw32-windmc)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Everything linked in: the programs must run on a bare Windows without the mingw runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine's 32-bit loader, by its path: Debian's "wine" wrapper picks a loader by what is
# installed, not by what a program needs. The loader is also named in WINELOADER, which Wine
# uses to start further processes of the session.
set(VOSTREL_WINE_LOADER /usr/lib/wine/wine)
set(VOSTREL_PE_MACHINE i386)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINELOADER=${VOSTREL_WINE_LOADER} ${VOSTREL_WINE_LOADER})
