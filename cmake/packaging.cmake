# Installing and packaging: the programs in bin/, the desktop entry, the icon in the hicolor
# theme, a man page for each program, and two Debian packages from one build (cpack -G DEB from
# the build folder), as a daemon is split from its window: ravlo (the command-line tool, the
# daemon and its unit, the simulator; no Qt, no X11) and ravlo-panel (the window). Their
# dependencies are read from the binaries by dpkg-shlibdeps.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME ravlo)
set(CPACK_PACKAGE_VERSION ${RAVLO_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Ravlo Motor Control authors")

if(WIN32)
  set(RAVLO_PROGRAMS)
  foreach(program Ravlo_Motor_Control ravlo-sim ravlo)
    if(TARGET ${program})
      list(APPEND RAVLO_PROGRAMS ${program})
    endif()
  endforeach()
  install(TARGETS ${RAVLO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  include(${CMAKE_SOURCE_DIR}/cmake/packaging_windows.cmake)
  return()
endif()

# Each program's package (install component): the window's is "panel", the rest "ravlo".
set(RAVLO_PROGRAMS)
foreach(program Ravlo_Motor_Control ravlo-sim ravlo)
  if(NOT TARGET ${program})
    continue()
  endif()
  list(APPEND RAVLO_PROGRAMS ${program})
  if(program STREQUAL Ravlo_Motor_Control)
    set(RAVLO_COMPONENT_${program} panel)
  else()
    set(RAVLO_COMPONENT_${program} ravlo)
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${RAVLO_COMPONENT_${program}})
endforeach()

set(RAVLO_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(RAVLO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/ravlo)
if(TARGET Ravlo_Motor_Control)
  install(FILES ${RAVLO_PACKAGING}/ravlo-motor-control.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT panel)
  install(FILES ${RAVLO_PACKAGING}/ravlo-motor-control.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT panel)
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
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${RAVLO_COMPONENT_${program}})
endforeach()
ravlo_compressed(${RAVLO_PACKAGING}/changelog ${RAVLO_PACKAGING_OUT}/changelog.gz)
ravlo_compressed(${CMAKE_SOURCE_DIR}/README.md ${RAVLO_PACKAGING_OUT}/README.md.gz)
# Each package has its own documentation folder with the copyright and the changelog; README
# goes with ravlo, which the panel's man page points to.
install(FILES ${RAVLO_PACKAGING}/copyright ${RAVLO_PACKAGING_OUT}/changelog.gz
        ${RAVLO_PACKAGING_OUT}/README.md.gz DESTINATION ${RAVLO_DOC_DIR} COMPONENT ravlo)
if(TARGET Ravlo_Motor_Control)
  install(FILES ${RAVLO_PACKAGING}/copyright ${RAVLO_PACKAGING_OUT}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ravlo-panel COMPONENT panel)
endif()

# The daemon as a system service: the unit template, its user, the config file's man page and
# commented examples to start from (configs, a udev rule).
if(TARGET ravlo)
  install(FILES ${RAVLO_PACKAGING}/systemd/ravlo-bridge@.service
          ${RAVLO_PACKAGING}/systemd/ravlo-sim@.service
          DESTINATION /lib/systemd/system COMPONENT ravlo)
  install(FILES ${RAVLO_PACKAGING}/systemd/ravlo.sysusers DESTINATION lib/sysusers.d
          RENAME ravlo.conf COMPONENT ravlo)
  ravlo_compressed(${RAVLO_PACKAGING}/man/ravlo-bridge.yaml.5
                   ${RAVLO_PACKAGING_OUT}/man/ravlo-bridge.yaml.5.gz)
  install(FILES ${RAVLO_PACKAGING_OUT}/man/ravlo-bridge.yaml.5.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT ravlo)
  file(GLOB RAVLO_EXAMPLES CONFIGURE_DEPENDS ${RAVLO_PACKAGING}/examples/*)
  install(FILES ${RAVLO_EXAMPLES} DESTINATION ${RAVLO_DOC_DIR}/examples COMPONENT ravlo)
  set(CPACK_DEBIAN_RAVLO_PACKAGE_CONTROL_EXTRA
      ${RAVLO_PACKAGING}/debian/postinst ${RAVLO_PACKAGING}/debian/prerm
      ${RAVLO_PACKAGING}/debian/postrm)
endif()
add_custom_target(ravlo_packaging_files ALL DEPENDS ${RAVLO_COMPRESSED})
install(FILES ${RAVLO_PACKAGING}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ravlo COMPONENT ravlo)
if(TARGET Ravlo_Motor_Control)
  install(FILES ${RAVLO_PACKAGING}/lintian-overrides-panel
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ravlo-panel
          COMPONENT panel)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ravlo)
if(TARGET Ravlo_Motor_Control)
  list(APPEND CPACK_COMPONENTS_ALL panel)
endif()
set(CPACK_PACKAGE_CONTACT "The Ravlo Motor Control authors <maintainers@ravlo.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ravlo: what a headless server needs. The first line of each description is its summary.
set(CPACK_DEBIAN_RAVLO_PACKAGE_NAME ravlo)
set(CPACK_DEBIAN_RAVLO_DESCRIPTION "drive radio-controlled tubular motors from scripts, MQTT and a web page
ravlo drives the tubular motors of blinds, shades, awnings and screens
through a radio transmitter on a serial port (USB adapters included) or on
the network (ser2net): receiver IDs 1 to 99 or the whole group, channels 1
to 16, up, stop, down, learn, delete, middle limit points and positions.
.
ravlo bridge is its daemon and system service: it owns the transmitter and
puts the motors on an MQTT broker with Home Assistant discovery, on a web
page and on a local socket. ravlo-sim is a transmitter simulator on a
pseudo-terminal for trying everything without hardware. The desktop panel
is in the package ravlo-panel.")
# ravlo-panel: the window. Its files were in ravlo up to 1.0.0: the new ravlo must not be
# unpacked beside the old one's window files without this package taking them over.
set(CPACK_DEBIAN_PANEL_PACKAGE_NAME ravlo-panel)
set(CPACK_DEBIAN_PANEL_DESCRIPTION "desktop panel for radio-controlled tubular motors
A desktop panel that drives the tubular motors of blinds, shades, awnings and
screens through a radio transmitter on a serial port (USB adapters included):
receiver IDs 1 to 99 or the whole group, channels 1 to 16, up, stop, down,
learn, delete, middle limit points and positions, with the motor's reported
position on a slider.")
# The window needs a Qt platform plugin, which libqt6gui6 only recommends.
set(CPACK_DEBIAN_PANEL_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PANEL_PACKAGE_RECOMMENDS "fonts-liberation, ravlo")
set(CPACK_DEBIAN_PANEL_PACKAGE_BREAKS "ravlo (<< 1.1.0)")
set(CPACK_DEBIAN_PANEL_PACKAGE_REPLACES "ravlo (<< 1.1.0)")
include(CPack)
