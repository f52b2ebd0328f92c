# CLI11 and nlohmann-json: header-only Debian packages. The cross build sees their two folders
# and nothing else of the host's /usr/include.
set(RAVLO_HEADER_LIBRARIES ${CMAKE_BINARY_DIR}/third-party-headers)
file(MAKE_DIRECTORY ${RAVLO_HEADER_LIBRARIES})
foreach(dir CLI nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${RAVLO_HEADER_LIBRARIES}/${dir} SYMBOLIC)
endforeach()
add_library(ravlo_header_libraries INTERFACE)
target_include_directories(ravlo_header_libraries SYSTEM INTERFACE ${RAVLO_HEADER_LIBRARIES})
