# Installing and packaging: the programs in bin/, the desktop entry, the icon in the hicolor
# theme, a man page for each program, and three Debian packages from one build (cpack -G DEB
# from the build folder), as a daemon is split from its window: ravlo (the command-line tool,
# the daemon and its unit, the simulator; no Qt, no X11), ravlo-panel (the window) and
# ravlo-matter (the Matter bridge, JavaScript for Debian's nodejs). The first two's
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
# ravlo-matter: matter/ in /usr/lib/ravlo-matter with the npm packages its lock file pins, run
# by /usr/bin/node. npm needs its registry, so the packages are installed only when asked for:
# the target ravlo_matter_node_modules (not part of "all", so an ordinary build stays offline)
# runs npm ci --omit=dev --ignore-scripts in BUILD/matter-package, again only when the lock
# file changes, and makes the copyright file from what it installed. cpack makes the package
# when that target was built for the lock file of the source; without it, it makes the other
# two and says why ravlo-matter is missing (see matter_cpack.cmake below).
if(TARGET ravlo)
  set(RAVLO_MATTER_SOURCE ${CMAKE_SOURCE_DIR}/matter)
  set(RAVLO_MATTER_STAGE ${CMAKE_BINARY_DIR}/matter-package)
  add_custom_command(
    OUTPUT ${RAVLO_MATTER_STAGE}/node_modules/.installed-lock.json ${RAVLO_MATTER_STAGE}/copyright
    COMMAND ${CMAKE_COMMAND} -E make_directory ${RAVLO_MATTER_STAGE}
    COMMAND ${CMAKE_COMMAND} -E copy ${RAVLO_MATTER_SOURCE}/package.json
            ${RAVLO_MATTER_SOURCE}/package-lock.json ${RAVLO_MATTER_STAGE}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/npm-ci.sh ${RAVLO_MATTER_STAGE}
            "ravlo-matter's packages" --omit=dev --ignore-scripts
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${RAVLO_MATTER_STAGE} -DOURS=${RAVLO_PACKAGING}/copyright
            -DOUTPUT=${RAVLO_MATTER_STAGE}/copyright
            -P ${CMAKE_SOURCE_DIR}/cmake/matter_copyright.cmake
    DEPENDS ${RAVLO_MATTER_SOURCE}/package.json ${RAVLO_MATTER_SOURCE}/package-lock.json
            ${CMAKE_SOURCE_DIR}/tests/support/npm-ci.sh
            ${CMAKE_SOURCE_DIR}/cmake/matter_copyright.cmake ${RAVLO_PACKAGING}/copyright
    COMMENT "npm ci --omit=dev for ravlo-matter (npm's registry)" VERBATIM)
  add_custom_target(ravlo_matter_node_modules
    DEPENDS ${RAVLO_MATTER_STAGE}/node_modules/.installed-lock.json ${RAVLO_MATTER_STAGE}/copyright)

  # EXCLUDE_FROM_ALL: only cpack (or cmake --install --component matter) installs these, so that
  # installing the other two needs no npm. What Node does not load is left out: the TypeScript
  # sources, declarations and source maps, the READMEs, matter.js's CommonJS build (the program
  # is an ES module and resolves the "import" builds) and npm's own records.
  set(RAVLO_MATTER_LIB lib/ravlo-matter)
  install(PROGRAMS ${RAVLO_PACKAGING}/ravlo-matter.sh DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ravlo-matter COMPONENT matter EXCLUDE_FROM_ALL)
  install(PROGRAMS ${RAVLO_MATTER_SOURCE}/bin/ravlo-matter.mjs DESTINATION ${RAVLO_MATTER_LIB}/bin
          COMPONENT matter EXCLUDE_FROM_ALL)
  install(DIRECTORY ${RAVLO_MATTER_SOURCE}/lib DESTINATION ${RAVLO_MATTER_LIB}
          COMPONENT matter EXCLUDE_FROM_ALL)
  install(FILES ${RAVLO_MATTER_SOURCE}/package.json DESTINATION ${RAVLO_MATTER_LIB}
          COMPONENT matter EXCLUDE_FROM_ALL)
  install(DIRECTORY ${RAVLO_MATTER_STAGE}/node_modules DESTINATION ${RAVLO_MATTER_LIB}
          COMPONENT matter EXCLUDE_FROM_ALL
          REGEX "/node_modules/@?[^/]+(/[^/]+)?/src$" EXCLUDE
          REGEX "/node_modules/@matter/[^/]+/dist/cjs$" EXCLUDE
          REGEX "/node_modules/\\.[^/]*$" EXCLUDE
          REGEX "\\.(d\\.ts|map)$" EXCLUDE
          REGEX "/README\\.md$" EXCLUDE)
  install(FILES ${RAVLO_MATTER_STAGE}/copyright ${RAVLO_PACKAGING_OUT}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ravlo-matter COMPONENT matter EXCLUDE_FROM_ALL)
  ravlo_compressed(${RAVLO_PACKAGING}/man/ravlo-matter.1 ${RAVLO_PACKAGING_OUT}/man/ravlo-matter.1.gz)
  install(FILES ${RAVLO_PACKAGING_OUT}/man/ravlo-matter.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT matter EXCLUDE_FROM_ALL)
  install(FILES ${RAVLO_PACKAGING}/systemd/ravlo-matter@.service DESTINATION /lib/systemd/system
          COMPONENT matter EXCLUDE_FROM_ALL)
  install(FILES ${RAVLO_PACKAGING}/systemd/ravlo-matter.sysusers DESTINATION lib/sysusers.d
          RENAME ravlo-matter.conf COMPONENT matter EXCLUDE_FROM_ALL)
  install(FILES ${RAVLO_PACKAGING}/lintian-overrides-matter
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ravlo-matter
          COMPONENT matter EXCLUDE_FROM_ALL)
  set(CPACK_DEBIAN_MATTER_PACKAGE_CONTROL_EXTRA
      ${RAVLO_PACKAGING}/debian/matter/postinst ${RAVLO_PACKAGING}/debian/matter/prerm
      ${RAVLO_PACKAGING}/debian/matter/postrm)
  # Read by cpack at its start: the package only with the npm packages of this lock file.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/matter_cpack.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
"# Made by cmake/packaging.cmake: ravlo-matter is packaged only once the target
# ravlo_matter_node_modules installed the npm packages of the source's lock file.
file(READ [[${RAVLO_MATTER_SOURCE}/package-lock.json]] wanted)
set(installed)
if(EXISTS [[${RAVLO_MATTER_STAGE}/node_modules/.installed-lock.json]])
  file(READ [[${RAVLO_MATTER_STAGE}/node_modules/.installed-lock.json]] installed)
endif()
if(NOT installed STREQUAL wanted OR NOT EXISTS [[${RAVLO_MATTER_STAGE}/copyright]])
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL matter)
  message(STATUS \"ravlo-matter is not packaged: its npm packages are not installed for \"
    \"matter/package-lock.json (cmake --build [[${CMAKE_BINARY_DIR}]] --target \"
    \"ravlo_matter_node_modules, which needs npm's registry)\")
endif()
")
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
if(TARGET ravlo)
  list(APPEND CPACK_COMPONENTS_ALL matter)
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
# ravlo-matter: JavaScript only, one package for every architecture; Debian's nodejs runs it.
# The same version of ravlo: the daemon whose socket it speaks to, with that version's replies.
set(CPACK_DEBIAN_MATTER_PACKAGE_NAME ravlo-matter)
set(CPACK_DEBIAN_MATTER_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MATTER_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_MATTER_PACKAGE_DEPENDS "nodejs (>= 18), ravlo (= ${RAVLO_PACKAGE_VERSION})")
set(CPACK_DEBIAN_MATTER_DESCRIPTION "radio-controlled tubular motors in Apple Home, Google Home and Alexa
ravlo-matter presents the motors of a ravlo bridge daemon as a Matter bridge
of window coverings, so that the home apps that speak Matter (Apple Home,
Google Home, Alexa, Home Assistant's Matter integration) open, close, stop
and position them and show their positions, without a hub of their own. It
is a client of the daemon's local socket; the daemon keeps the transmitter.
.
The unit ravlo-matter@.service runs it for one bridge, as its own user. It is
built on matter.js, whose npm packages it carries.")
include(CPack)
