# Installing Velna (`cmake --install`) and its Debian package (`cpack -G DEB`):
# the programs into bin/, helper programs into libexec/velna/, the resources
# into share/velna/, the desktop entry and the icons into the freedesktop
# folders, and ONNX Runtime into lib/velna/ when it is not a system library.
include(GNUInstallDirs)

set(VELNA_INSTALL_LIBEXEC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/velna)

install(TARGETS velna-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET velna)
  install(TARGETS velna RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET velna-extract)
  install(TARGETS velna-extract RUNTIME DESTINATION ${VELNA_INSTALL_LIBEXEC_DIR})
endif()

# Legal and what's-new texts, icons, models/ (model files a user or packager
# puts there), the connector extension when one is provided.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/velna)

# The desktop entry: the application menu and the handler of velna:// links.
add_executable(velna_write_desktop_entry ${CMAKE_SOURCE_DIR}/tools/write_desktop_entry.cpp)
target_link_libraries(velna_write_desktop_entry PRIVATE velna_core)
set(VELNA_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/generated/desktop/${VELNA_APP_IDENTIFIER}.desktop)
add_custom_command(
  OUTPUT ${VELNA_DESKTOP_ENTRY}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/desktop
  COMMAND velna_write_desktop_entry ${CMAKE_BINARY_DIR}/generated/desktop
  DEPENDS velna_write_desktop_entry
  COMMENT "Writing the desktop entry"
  VERBATIM)
add_custom_target(velna_desktop_entry ALL DEPENDS ${VELNA_DESKTOP_ENTRY})
install(FILES ${VELNA_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Icons at the freedesktop sizes, named after the application id.
foreach(size 16 24 32 48 64 128 256 512)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${VELNA_APP_IDENTIFIER}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/velna.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${VELNA_APP_IDENTIFIER}.svg)

# ONNX Runtime, when it comes from outside the system's library folders:
# installed into lib/velna/, where the programs look for it when they open it
# (VELNA_PRIVATE_LIB_DIR_FROM_BIN in library_paths.hpp).
if(VELNA_ONNXRUNTIME_LIBRARY AND NOT VELNA_ONNXRUNTIME_LIBRARY MATCHES "^/(usr/)?lib/")
  get_filename_component(velna_ort_dir ${VELNA_ONNXRUNTIME_LIBRARY} DIRECTORY)
  # The library and the links that name it (libonnxruntime.so.1 -> ...).
  file(GLOB velna_ort_files ${velna_ort_dir}/libonnxruntime.so.*)
  install(FILES ${velna_ort_files} DESTINATION ${VELNA_INSTALL_PRIVATE_LIB_DIR})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${velna_ort_dir})
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velna)
set(CPACK_PACKAGE_VENDOR "The Velna developers")
set(CPACK_PACKAGE_CONTACT "The Velna developers <velna@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop document workspace for working with an AI assistant")
set(CPACK_PACKAGE_DESCRIPTION
  "Velna opens a project folder of Markdown and other documents (text, PDF, DOCX,
images), lets you read and edit them, and reviews the edits that an outside
desktop assistant proposes, with checkpoints, version history and search.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
# Libraries are found by dpkg-shlibdeps; these are programs the application runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries the programs open with dlopen on first use are not seen by
# dpkg-shlibdeps: their packages are added by the file each is opened from.
set(velna_depends "xdg-utils, shared-mime-info")
find_program(VELNA_DPKG_QUERY dpkg-query)
if(VELNA_DPKG_QUERY AND CMAKE_LIBRARY_ARCHITECTURE)
  string(REGEX MATCH "^[0-9]+" velna_icu_major "${ICU_icu-uc_VERSION}")
  set(velna_opened_sonames libcurl.so.4 libicuuc.so.${velna_icu_major} libcrypto.so.${OPENSSL_VERSION_MAJOR}
      libgit2.so.1.5)
  # The window links GLib through GTK, so dpkg-shlibdeps names GLib's
  # package already (with its version) when the window is built.
  if(NOT TARGET velna)
    list(APPEND velna_opened_sonames libgio-2.0.so.0)
  endif()
  foreach(soname ${velna_opened_sonames})
    execute_process(COMMAND ${VELNA_DPKG_QUERY} -S /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/${soname}
      OUTPUT_VARIABLE velna_owner ERROR_QUIET RESULT_VARIABLE velna_query_status)
    if(velna_query_status EQUAL 0 AND velna_owner MATCHES "^([^:,]+)")
      string(APPEND velna_depends ", ${CMAKE_MATCH_1}")
    else()
      message(WARNING "No Debian package found for ${soname}: the package will not depend on it")
    endif()
  endforeach()
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${velna_depends}")
# A font with Chinese, Japanese and Korean glyphs: names in those scripts show
# as boxes without one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, hicolor-icon-theme, fonts-noto-cjk | fonts-wqy-microhei")
include(CPack)
