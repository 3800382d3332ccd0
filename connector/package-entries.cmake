# The engine package's entries, in archive order: the engine, its pages, the icon, the exports
# folder's marker, the console scripts and the notes. The package is built from this list and the
# installer checks an engine directory against it. Included on every system (the installer's
# core is tested on Linux too).

include(${PROJECT_SOURCE_DIR}/engine/cmake/public-pages.cmake)
set(PACKAGE_PAGES ${TOLVENAR_PUBLIC_PAGES})
set(PACKAGE_SCRIPTS LANCER_AMBRELOT.cmd DEMARRER_WINDOWS.bat LANCER_CONNECTEUR.cmd SECOURS_LOCAL.cmd
                    DIAGNOSTIC_WINDOWS.cmd)
set(PACKAGE_NOTES INSTALLATION_TOLVENAR.txt LISEZ_MOI_CONNECTEUR.txt README_DEMARRAGE.txt)

set(PACKAGE_ENTRIES moteur.exe)
foreach(page ${PACKAGE_PAGES})
  list(APPEND PACKAGE_ENTRIES public/${page})
endforeach()
list(APPEND PACKAGE_ENTRIES tolvenar.ico exports/.keep ${PACKAGE_SCRIPTS} ${PACKAGE_NOTES})

# The installer's copy, with Windows separators.
set(package_files_cpp)
foreach(entry ${PACKAGE_ENTRIES})
  string(REPLACE "/" "\\\\" entry "${entry}")
  string(APPEND package_files_cpp "    \"${entry}\",\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/src/core/package-files.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/package-files.hpp @ONLY)
