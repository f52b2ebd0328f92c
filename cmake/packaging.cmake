# Installing and packaging: the programs in bin/, the desktop entry, the icon in the hicolor
# theme, a man page for each program, and the Debian package (cpack -G DEB from the build
# folder) whose dependencies dpkg-shlibdeps reads from the binaries.
include(GNUInstallDirs)

set(RAVLO_PROGRAMS)
foreach(program Ravlo_Motor_Control ravlo-sim ravlo)
  if(TARGET ${program})
    list(APPEND RAVLO_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${RAVLO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VERSION ${RAVLO_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ravlo Motor Control authors")

if(WIN32)
  include(${CMAKE_SOURCE_DIR}/cmake/packaging_windows.cmake)
  return()
endif()

set(RAVLO_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(RAVLO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/ravlo)
if(TARGET Ravlo_Motor_Control)
  install(FILES ${RAVLO_PACKAGING}/ravlo-motor-control.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${RAVLO_PACKAGING}/ravlo-motor-control.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# Man pages and the changelog go in compressed as Debian keeps them: gzip -9n, no name or
# time stamp inside, so the same sources give the same package.
find_program(RAVLO_GZIP gzip REQUIRED)
set(RAVLO_COMPRESSED)
macro(ravlo_compressed source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${RAVLO_GZIP} -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  list(APPEND RAVLO_COMPRESSED ${output})
endmacro()
set(RAVLO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${RAVLO_PACKAGING_OUT}/man)
foreach(program ${RAVLO_PROGRAMS})
  ravlo_compressed(${RAVLO_PACKAGING}/man/${program}.1 ${RAVLO_PACKAGING_OUT}/man/${program}.1.gz)
  install(FILES ${RAVLO_PACKAGING_OUT}/man/${program}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
ravlo_compressed(${RAVLO_PACKAGING}/changelog ${RAVLO_PACKAGING_OUT}/changelog.gz)
ravlo_compressed(${CMAKE_SOURCE_DIR}/README.md ${RAVLO_PACKAGING_OUT}/README.md.gz)
install(FILES ${RAVLO_PACKAGING}/copyright ${RAVLO_PACKAGING_OUT}/changelog.gz
        ${RAVLO_PACKAGING_OUT}/README.md.gz DESTINATION ${RAVLO_DOC_DIR})

# The daemon as a system service: the unit template, its user, the config file's man page and
# commented examples to start from (configs, a udev rule).
if(TARGET ravlo)
  install(FILES ${RAVLO_PACKAGING}/systemd/ravlo-bridge@.service DESTINATION /lib/systemd/system)
  install(FILES ${RAVLO_PACKAGING}/systemd/ravlo.sysusers DESTINATION lib/sysusers.d
          RENAME ravlo.conf)
  ravlo_compressed(${RAVLO_PACKAGING}/man/ravlo-bridge.yaml.5
                   ${RAVLO_PACKAGING_OUT}/man/ravlo-bridge.yaml.5.gz)
  install(FILES ${RAVLO_PACKAGING_OUT}/man/ravlo-bridge.yaml.5.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
  file(GLOB RAVLO_EXAMPLES CONFIGURE_DEPENDS ${RAVLO_PACKAGING}/examples/*)
  install(FILES ${RAVLO_EXAMPLES} DESTINATION ${RAVLO_DOC_DIR}/examples)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${RAVLO_PACKAGING}/debian/postinst ${RAVLO_PACKAGING}/debian/prerm
      ${RAVLO_PACKAGING}/debian/postrm)
endif()
add_custom_target(ravlo_packaging_files ALL DEPENDS ${RAVLO_COMPRESSED})
install(FILES ${RAVLO_PACKAGING}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ravlo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "The Ravlo Motor Control authors <maintainers@ravlo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "control panel for radio-controlled tubular motors")
# CPack puts the summary above this as the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A desktop panel that drives the tubular motors of blinds, shades, awnings and
screens through a radio transmitter on a serial port (USB adapters included):
receiver IDs 1 to 99 or the whole group, channels 1 to 16, up, stop, down,
learn, delete, middle limit points and positions, with the motor's reported
position on a slider.
.
Also included are ravlo, a command-line tool for scripts that can put the
motors on an MQTT broker with Home Assistant discovery, and ravlo-sim, a
transmitter simulator on a pseudo-terminal for trying everything without
hardware.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs a Qt platform plugin, which libqt6gui6 only recommends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
