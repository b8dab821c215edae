# The window shell: build settings, the embedded interface and the `velna`
# executable (GTK 3 + WebKitGTK 4.1).

# Settings that identify the maker's services. Neutral defaults: no sign-in
# service, no self-updater.
set(VELNA_APP_IDENTIFIER "app.velna.desktop" CACHE STRING "Application identifier (reverse-domain)")
set(VELNA_SIGNIN_ORIGIN "" CACHE STRING "HTTPS origin of the sign-in service")
set(VELNA_AUTH_BACKEND_ORIGIN "" CACHE STRING "HTTPS source of the sign-in back end's subdomains, e.g. https://*.example.com")
set(VELNA_UPDATER_ENDPOINT "" CACHE STRING "HTTPS URL of the self-updater's manifest")
set(VELNA_UPDATER_PUBKEY "" CACHE STRING "Public key that verifies downloaded updates")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/shell/build_settings.hpp @ONLY)

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(velna_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(velna_embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# velna_embed_assets_library(TARGET DIR FUNCTION): a static library whose
# FUNCTION() returns the files of DIR as a brotli-compressed constant table.
function(velna_embed_assets_library target dir function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND velna_embed_assets ${out} ${function} ${dir}
    DEPENDS velna_embed_assets ${files}
    COMMENT "Compressing ${dir} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC velna_core)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/velna_interface.cmake)

if(VELNA_BUILD_SHELL)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  file(GLOB_RECURSE VELNA_SHELL_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp ${CMAKE_SOURCE_DIR}/src/app/*.cpp)
  add_executable(velna ${VELNA_SHELL_SOURCES})
  target_link_libraries(velna PRIVATE velna_core velna_interface PkgConfig::GTK3 PkgConfig::WEBKIT)
  target_link_options(velna PRIVATE LINKER:--as-needed)
  set_target_properties(velna PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
