# The engine package the tray program carries: every file of the engine directory, staged and
# zipped at build time, then embedded as the resource PAYLOAD with the program's icon.
# Included from connector/CMakeLists.txt on Windows only.

set(PACKAGE_STAGE ${CMAKE_CURRENT_BINARY_DIR}/package)
set(PACKAGE_ZIP ${CMAKE_CURRENT_BINARY_DIR}/payload.zip)
set(PACKAGE_ICON ${CMAKE_CURRENT_SOURCE_DIR}/icon/tolvenar.ico)

# The entries (PACKAGE_ENTRIES, from package-entries.cmake), in archive order: no folder
# entries, nothing else.
set(package_inputs $<TARGET_FILE:moteur> ${PACKAGE_ICON})
set(package_copies)
foreach(page ${PACKAGE_PAGES})
  list(APPEND package_inputs ${PROJECT_SOURCE_DIR}/engine/public/${page})
  list(APPEND package_copies COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/engine/public/${page}
       ${PACKAGE_STAGE}/public/${page})
endforeach()
foreach(file ${PACKAGE_SCRIPTS} ${PACKAGE_NOTES})
  list(APPEND package_inputs ${CMAKE_CURRENT_SOURCE_DIR}/package/${file})
  list(APPEND package_copies COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/package/${file}
       ${PACKAGE_STAGE}/${file})
endforeach()

add_custom_command(
  OUTPUT ${PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PACKAGE_STAGE} ${PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PACKAGE_STAGE}/public ${PACKAGE_STAGE}/exports
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:moteur> ${PACKAGE_STAGE}/moteur.exe
  COMMAND ${CMAKE_COMMAND} -E copy ${PACKAGE_ICON} ${PACKAGE_STAGE}/tolvenar.ico
  COMMAND ${CMAKE_COMMAND} -E touch ${PACKAGE_STAGE}/exports/.keep
  ${package_copies}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PACKAGE_STAGE} ${CMAKE_COMMAND} -E tar cf ${PACKAGE_ZIP} --format=zip
          ${PACKAGE_ENTRIES}
  DEPENDS moteur ${package_inputs}
  COMMENT "Paquet du moteur : payload.zip"
  VERBATIM)
add_custom_target(payload DEPENDS ${PACKAGE_ZIP})

# The resource script names both files by their absolute paths.
set(CONNECTOR_RC ${CMAKE_CURRENT_BINARY_DIR}/connector.rc)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/win32/connector.rc.in ${CONNECTOR_RC} @ONLY)
# A rebuilt engine or icon is never shipped stale.
set_source_files_properties(${CONNECTOR_RC} PROPERTIES OBJECT_DEPENDS "${PACKAGE_ZIP};${PACKAGE_ICON}")

# For the package's test: the entries in order, one a line.
string(REPLACE ";" "\n" package_list "${PACKAGE_ENTRIES}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/payload-entries.txt "${package_list}\n")
