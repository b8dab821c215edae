# ONNX Runtime, placed by scripts/install-deps: the prebuilt library and the
# C/C++ API headers. The programs open the library with dlopen on first use
# (it is large: linking it would cost every start), so velna::onnxruntime
# carries only the headers, in their manual-initialisation form; the paths to
# try are written into generated/library_paths.hpp.
set(VELNA_ONNXRUNTIME_DIR "/opt/velna-deps/onnxruntime-1.30.0" CACHE PATH "Folder holding ONNX Runtime's lib/ and include/")
set(_ort_lib "${VELNA_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1")
set(_ort_include "${VELNA_ONNXRUNTIME_DIR}/include")
if(NOT EXISTS "${_ort_lib}" OR NOT EXISTS "${_ort_include}/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${VELNA_ONNXRUNTIME_DIR}; run scripts/install-deps")
endif()
add_library(velna::onnxruntime INTERFACE IMPORTED GLOBAL)
set_target_properties(velna::onnxruntime PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_include}"
  INTERFACE_COMPILE_DEFINITIONS ORT_API_MANUAL_INIT)
set(VELNA_ONNXRUNTIME_LIBRARY "${_ort_lib}")
# Installed beside the programs when it is not a system library (see
# velna_install.cmake): bin/../lib/velna/.
include(GNUInstallDirs)
set(VELNA_INSTALL_PRIVATE_LIB_DIR ${CMAKE_INSTALL_LIBDIR}/velna)
set(VELNA_ONNXRUNTIME_SONAME "libonnxruntime.so.1")
configure_file(${CMAKE_SOURCE_DIR}/cmake/library_paths.hpp.in ${CMAKE_BINARY_DIR}/generated/library_paths.hpp @ONLY)
set(_ort_lib_version "unknown")
set(_ort_header_version "unknown")
if(EXISTS "${VELNA_ONNXRUNTIME_DIR}/LIBRARY_VERSION")
  file(STRINGS "${VELNA_ONNXRUNTIME_DIR}/LIBRARY_VERSION" _ort_lib_version LIMIT_COUNT 1)
endif()
if(EXISTS "${VELNA_ONNXRUNTIME_DIR}/HEADERS_VERSION")
  file(STRINGS "${VELNA_ONNXRUNTIME_DIR}/HEADERS_VERSION" _ort_header_version LIMIT_COUNT 1)
endif()
message(STATUS "ONNX Runtime library ${_ort_lib_version} (${_ort_lib}), API headers ${_ort_header_version}")

# Stand-in embedding models for the tests and benchmarks, made by our script
# with Debian's python3-onnx and python3-numpy; never shipped.
set(VELNA_STAND_IN_MODELS "${CMAKE_BINARY_DIR}/stand_in_models")
add_custom_command(
  OUTPUT "${VELNA_STAND_IN_MODELS}/bag_of_words/models/all-MiniLM-L6-v2/model.onnx"
         "${VELNA_STAND_IN_MODELS}/full_size/models/all-MiniLM-L6-v2/model.onnx"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/make_stand_in_models.py" "${VELNA_STAND_IN_MODELS}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/make_stand_in_models.py"
  COMMENT "Making the stand-in embedding models"
  VERBATIM)
add_custom_target(velna_stand_in_models ALL DEPENDS
  "${VELNA_STAND_IN_MODELS}/bag_of_words/models/all-MiniLM-L6-v2/model.onnx"
  "${VELNA_STAND_IN_MODELS}/full_size/models/all-MiniLM-L6-v2/model.onnx")
