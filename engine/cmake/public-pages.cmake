# The files of engine/public/, in the order the package carries them: the engine serves these
# and nothing else, the build lays them beside it and the tray program's package ships them.
# The valuation page is app.js and the modules it imports, the commercial page commercial.js; both
# import shared.js. They are served as they are written.
set(TOLVENAR_PUBLIC_PAGES
  index.html
  app.js
  app-common.js
  app-view.js
  app-state.js
  app-store-list.js
  app-overview.js
  app-stores.js
  app-groups.js
  app-plan.js
  app-catchup.js
  app-results.js
  app-history.js
  app-schedule.js
  shared.js
  style.css
  commercial.html
  commercial.js
  commercial.css
)

# A file left out of the list would be missing from the installed engine: the configuration
# stops instead.
file(GLOB public_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR}/../public ${CMAKE_CURRENT_LIST_DIR}/../public/*)
foreach(file ${public_files})
  if(NOT file IN_LIST TOLVENAR_PUBLIC_PAGES)
    message(FATAL_ERROR "engine/public/${file} is not in TOLVENAR_PUBLIC_PAGES (engine/cmake/public-pages.cmake)")
  endif()
endforeach()
foreach(file ${TOLVENAR_PUBLIC_PAGES})
  if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/../public/${file})
    message(FATAL_ERROR "engine/public/${file}, named in TOLVENAR_PUBLIC_PAGES, is missing")
  endif()
endforeach()
