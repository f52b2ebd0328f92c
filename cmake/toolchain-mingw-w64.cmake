# Cross-compiling for 64-bit Windows with MinGW-w64 (the POSIX-threads flavour, which has
# std::thread). Without Qt everything is linked statically, so the programs run without
# MinGW's DLLs; with Qt (built by scripts/build-qt-mingw.sh, its prefix given as
# RAVLO_QT_MINGW_PREFIX) the window links Qt's DLLs and MinGW's runtime DLLs beside them.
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

# Qt for Windows joins the search roots; Debian's own Qt host tools (moc, rcc, uic) run at
# build time.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RAVLO_QT_MINGW_PREFIX)
if(RAVLO_QT_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${RAVLO_QT_MINGW_PREFIX})
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
endif()

# The test programs run under Wine when it is installed. Their test lists are read when CTest
# runs (scripts/windows-tests.sh runs it inside a private mount namespace), never while
# building, so a build starts no Wine process.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(RAVLO_WINE wine)
  if(RAVLO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${RAVLO_WINE})
  endif()
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
