# The window program's Windows resources: its icon, drawn from the desktop icon (the SVG) at
# the sizes Windows asks for with rsvg-convert and put in one .ico with ImageMagick, and its
# version. Sets RAVLO_WINDOWS_RC (the .rc file to compile) and RAVLO_WINDOWS_ICO.
enable_language(RC)
# The cross build draws the icon; a build on Windows without the two tools goes without it.
set(required)
if(CMAKE_CROSSCOMPILING)
  set(required REQUIRED)
endif()
find_program(RAVLO_RSVG_CONVERT rsvg-convert ${required})
find_program(RAVLO_MAGICK_CONVERT NAMES convert-im6.q16 magick ${required})

string(REPLACE "." "," RAVLO_VERSION_COMMAS "${RAVLO_PACKAGE_VERSION},0")

set(RAVLO_WINDOWS_RC ${CMAKE_BINARY_DIR}/packaging/windows/Ravlo_Motor_Control.rc)
if(NOT RAVLO_RSVG_CONVERT OR NOT RAVLO_MAGICK_CONVERT)
  message(WARNING "no rsvg-convert or ImageMagick: the program is built without its icon")
  set(RAVLO_ICON_LINE "")
  set(RAVLO_WINDOWS_ICO "")
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/Ravlo_Motor_Control.rc.in
                 ${RAVLO_WINDOWS_RC} @ONLY)
  return()
endif()

set(svg ${CMAKE_SOURCE_DIR}/packaging/ravlo-motor-control.svg)
set(icon_dir ${CMAKE_BINARY_DIR}/packaging/windows)
set(RAVLO_WINDOWS_ICO ${icon_dir}/ravlo-motor-control.ico)
set(pngs)
set(commands)
foreach(size 16 24 32 48 64 256)
  list(APPEND pngs ${icon_dir}/icon-${size}.png)
  list(APPEND commands COMMAND ${RAVLO_RSVG_CONVERT} -w ${size} -h ${size} ${svg}
                               -o ${icon_dir}/icon-${size}.png)
endforeach()
file(MAKE_DIRECTORY ${icon_dir})
add_custom_command(OUTPUT ${RAVLO_WINDOWS_ICO}
  ${commands}
  COMMAND ${RAVLO_MAGICK_CONVERT} ${pngs} ${RAVLO_WINDOWS_ICO}
  DEPENDS ${svg}
  COMMENT "Drawing the program's Windows icon"
  VERBATIM)

set(RAVLO_ICON_LINE "1 ICON \"${RAVLO_WINDOWS_ICO}\"")
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/Ravlo_Motor_Control.rc.in ${RAVLO_WINDOWS_RC}
               @ONLY)
# windres reads the icon: the .rc depends on it.
set_source_files_properties(${RAVLO_WINDOWS_RC} PROPERTIES OBJECT_DEPENDS ${RAVLO_WINDOWS_ICO})
