# Writes OUTPUT, a C++ source holding every script of SCRIPTS as a raw string, so that the
# in-page JavaScript is read and reviewed as JavaScript and still ships inside the executable.
set(body "#include \"hiboutik/page-scripts.hpp\"\n\nnamespace tolvenar {\n\nstd::string_view pageScript(PageScript which) {\n  switch (which) {\n")
foreach(script IN LISTS SCRIPTS)
  get_filename_component(name "${script}" NAME_WE)
  string(REPLACE "-" "_" id "${name}")
  string(TOUPPER "${id}" id)
  file(READ "${script}" text)
  string(APPEND body "    case PageScript::${id}:\n      return R\"__js__(${text})__js__\";\n")
endforeach()
string(APPEND body "  }\n  return {};\n}\n\n}  // namespace tolvenar\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
