# The Windows installer (cpack -G NSIS from the build folder): ravlo-<version>-win64.exe puts
# the two programs in "Program Files\Ravlo Motor Control\bin" with Qt's DLLs, the Windows
# platform and style plugins and MinGW's runtime DLLs beside the window program (Qt is LGPL:
# a user may replace them), their licence texts in licenses\, a Start-menu entry with the
# icon, an entry in Apps & features with the version and an uninstaller, the licence page,
# and bin\ optionally on PATH. /S installs and uninstalls without a word, for scripts.
if(NOT TARGET Ravlo_Motor_Control)
  return()  # the build without widgets makes no installer
endif()

# Qt's DLLs and plugins, from the prefix Qt6 was found in.
get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT qt_core_dll)
  get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION)
endif()
get_filename_component(qt_bin ${qt_core_dll} DIRECTORY)
get_filename_component(qt_prefix ${qt_bin} DIRECTORY)
install(FILES ${qt_bin}/Qt6Core.dll ${qt_bin}/Qt6Gui.dll ${qt_bin}/Qt6Widgets.dll
        DESTINATION bin)
install(FILES ${qt_prefix}/plugins/platforms/qwindows.dll DESTINATION bin/platforms)
install(FILES ${qt_prefix}/plugins/styles/qwindowsvistastyle.dll DESTINATION bin/styles)

# MinGW's runtime, as the compiler itself finds it.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  install(FILES ${path} DESTINATION bin)
endforeach()

# The licences: the program's, Qt's (with Debian's copyright file of its source) and the
# MinGW runtime's.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION licenses RENAME ravlo-LICENSE.txt)
install(DIRECTORY ${qt_prefix}/licenses/ DESTINATION licenses/qt6-base)
install(FILES /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
        DESTINATION licenses RENAME mingw-w64-gcc-runtime-copyright.txt)
install(FILES /usr/share/doc/mingw-w64-common/copyright
        DESTINATION licenses RENAME mingw-w64-runtime-copyright.txt OPTIONAL)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control panel for radio-controlled tubular motors")
set(CPACK_PACKAGE_FILE_NAME ravlo-${RAVLO_PACKAGE_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Ravlo Motor Control")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Ravlo Motor Control")
set(CPACK_PACKAGE_EXECUTABLES Ravlo_Motor_Control "Ravlo Motor Control")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
# A 64-bit installer: it runs where only 64-bit programs do (Wine without its 32-bit half)
# and writes the 64-bit registry view Apps & features reads.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_DISPLAY_NAME "Ravlo Motor Control")
set(CPACK_NSIS_PACKAGE_NAME "Ravlo Motor Control ${RAVLO_PACKAGE_VERSION}")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY bin)
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\Ravlo_Motor_Control.exe)
if(RAVLO_RSVG_CONVERT AND RAVLO_MAGICK_CONVERT)  # app/ draws the icon
  set(RAVLO_WINDOWS_ICO ${CMAKE_BINARY_DIR}/packaging/windows/ravlo-motor-control.ico)
  set(CPACK_NSIS_MUI_ICON ${RAVLO_WINDOWS_ICO})
  set(CPACK_NSIS_MUI_UNIICON ${RAVLO_WINDOWS_ICO})
endif()
set(CPACK_NSIS_MODIFY_PATH ON)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
set(CPACK_STRIP_FILES ON)
include(CPack)
