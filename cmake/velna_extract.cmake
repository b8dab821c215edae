# velna-extract: the document text helper that the application runs as a child
# process. It links only the document readers (poppler-cpp, libzip, libxml2)
# and the few core sources it needs, never the core library or GTK.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

file(GLOB VELNA_EXTRACT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/extract/*.cpp)
add_executable(velna-extract ${VELNA_EXTRACT_SOURCES}
  ${CMAKE_SOURCE_DIR}/src/support/text.cpp
  ${CMAKE_SOURCE_DIR}/src/encoding/utf8.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/fd_io.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/file_read.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/error_text.cpp
  ${CMAKE_SOURCE_DIR}/src/support/fmt_library.cpp)
target_include_directories(velna-extract PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velna-extract PRIVATE
  velna_fmt PkgConfig::POPPLER_CPP PkgConfig::LIBZIP PkgConfig::LIBXML2)
set_target_properties(velna-extract PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The front ends find the helper beside them at run time.
add_dependencies(velna-cli velna-extract)
if(TARGET velna)
  add_dependencies(velna velna-extract)
endif()
