# The page of the window: TypeScript in ui/, installed with `npm ci` from its
# lock file and bundled with esbuild into ${VELNA_INTERFACE_DIR}, which is then
# compressed and embedded like any other asset folder. Nothing built is kept
# in the source tree.
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(VELNA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(VELNA_INTERFACE_DIR ${CMAKE_BINARY_DIR}/dist)
set(VELNA_UI_MODULES_STAMP ${VELNA_UI_DIR}/node_modules/.package-lock.json)

# npm ci runs only when the lock file changes (npm writes the stamp last).
add_custom_command(
  OUTPUT ${VELNA_UI_MODULES_STAMP}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${VELNA_UI_MODULES_STAMP}
  WORKING_DIRECTORY ${VELNA_UI_DIR}
  DEPENDS ${VELNA_UI_DIR}/package.json ${VELNA_UI_DIR}/package-lock.json
  COMMENT "Installing the interface's npm packages"
  VERBATIM)

file(GLOB_RECURSE VELNA_UI_SOURCES CONFIGURE_DEPENDS
  ${VELNA_UI_DIR}/src/*.ts ${VELNA_UI_DIR}/src/*.tsx ${VELNA_UI_DIR}/src/*.css ${VELNA_UI_DIR}/static/*)
set(VELNA_INTERFACE_STAMP ${CMAKE_BINARY_DIR}/generated/interface.stamp)
add_custom_command(
  OUTPUT ${VELNA_INTERFACE_STAMP}
  COMMAND ${NODE_EXECUTABLE} ${VELNA_UI_DIR}/build.mjs ${VELNA_INTERFACE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${VELNA_INTERFACE_STAMP}
  WORKING_DIRECTORY ${VELNA_UI_DIR}
  DEPENDS ${VELNA_UI_MODULES_STAMP} ${VELNA_UI_DIR}/build.mjs ${VELNA_UI_SOURCES}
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
