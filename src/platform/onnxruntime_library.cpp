// Opening ONNX Runtime with dlopen and handing its API to the C++ header.
#include "platform/onnxruntime_library.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "library_paths.hpp"
#include "platform/resources.hpp"
#include "platform/shared_library.hpp"

namespace velna {

std::vector<std::string> onnxruntime_library_candidates() {
  std::vector<std::string> defaults;
  if (const auto dir = executable_dir(); !dir.empty()) {
    defaults.push_back((dir / VELNA_PRIVATE_LIB_DIR_FROM_BIN / VELNA_ONNXRUNTIME_SONAME).lexically_normal().string());
  }
  defaults.push_back(VELNA_ONNXRUNTIME_BUILD_LIBRARY);
  defaults.push_back(VELNA_ONNXRUNTIME_SONAME);
  return library_candidates("VELNA_ONNXRUNTIME_LIBRARY", std::move(defaults));
}

Status open_onnxruntime(const std::vector<std::string>& candidates) {
  decltype(&OrtGetApiBase) get_api_base = nullptr;
  if (auto opened = open_shared_library("ONNX Runtime", candidates, {library_entry("OrtGetApiBase", get_api_base)});
      !opened) {
    return opened;
  }
  const OrtApiBase* base = get_api_base();
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    return fail(
        fmt::format("ONNX Runtime is not available: the library does not offer API version {}", ORT_API_VERSION));
  }
  Ort::InitApi(api);
  return {};
}

Status ensure_onnxruntime() {
  static const Status opened = open_onnxruntime(onnxruntime_library_candidates());
  return opened;
}

}  // namespace velna
