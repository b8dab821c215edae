# The page of the window: TypeScript in ui/, bundled with esbuild into
# ${VELNA_INTERFACE_DIR}, which is then compressed and embedded like any other
# asset folder. Nothing built is kept in the source tree. Its npm packages are
# installed once per checkout (scripts/ui-packages, keyed on the lock file's
# content) and shared by every build folder, which re-bundles the page only
# when its sources or the lock file changed.
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(VELNA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELNA_INTERFACE_DIR ${CMAKE_BINARY_DIR}/dist)
file(GLOB_RECURSE VELNA_UI_SOURCES CONFIGURE_DEPENDS
  ${VELNA_UI_DIR}/src/*.ts ${VELNA_UI_DIR}/src/*.tsx ${VELNA_UI_DIR}/src/*.css ${VELNA_UI_DIR}/static/*)
set(VELNA_INTERFACE_STAMP ${CMAKE_BINARY_DIR}/generated/interface.stamp)
add_custom_command(
  OUTPUT ${VELNA_INTERFACE_STAMP}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/ui-packages ${NODE_EXECUTABLE} ${VELNA_UI_DIR}/build.mjs ${VELNA_INTERFACE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${VELNA_INTERFACE_STAMP}
  WORKING_DIRECTORY ${VELNA_UI_DIR}
  DEPENDS ${VELNA_UI_DIR}/package.json ${VELNA_UI_DIR}/package-lock.json ${VELNA_UI_DIR}/build.mjs ${VELNA_UI_DIR}/import_circles.mjs ${VELNA_UI_SOURCES}
  COMMENT "Bundling the interface"
  VERBATIM)

set(VELNA_INTERFACE_CPP ${CMAKE_BINARY_DIR}/generated/velna_interface.cpp)
add_custom_command(
  OUTPUT ${VELNA_INTERFACE_CPP}
  COMMAND velna_embed_assets ${VELNA_INTERFACE_CPP} embedded_interface ${VELNA_INTERFACE_DIR}
  DEPENDS velna_embed_assets ${VELNA_INTERFACE_STAMP}
  COMMENT "Compressing the interface"
  VERBATIM)
add_library(velna_interface STATIC ${VELNA_INTERFACE_CPP})
target_link_libraries(velna_interface PUBLIC velna_core)
