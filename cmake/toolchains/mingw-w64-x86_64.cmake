# Cross build of the same sources for x86_64 Windows. It does not ship: it runs the Windows
# tests where the host runs no 32-bit user code, and catches assumptions about pointer size.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(VOSTREL_WINDMC x86_64-w64-mingw32-windmc)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine's 64-bit loader, by its path: Debian's "wine" wrapper always picks the 32-bit loader when
# that is installed, also on hosts that cannot run it.
set(VOSTREL_WINE_LOADER /usr/lib/wine/wine64)
set(VOSTREL_PE_MACHINE amd64)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINELOADER=${VOSTREL_WINE_LOADER} ${VOSTREL_WINE_LOADER})
