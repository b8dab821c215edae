// Opening ONNX Runtime with dlopen, handing its API to the C++ header, and
// the process's one environment.
#include "platform/onnxruntime_library.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include "library_paths.hpp"
#include "platform/resources.hpp"
#include "platform/shared_library.hpp"

namespace velna {
namespace {

// The runtime's telemetry client reads this variable when the environment is
// made; it is set here, before main, while the process has a single thread
// (setenv beside other threads is not safe). Programs started from here
// inherit it, which keeps their runtimes quiet too.
[[maybe_unused]] const bool telemetry_off_before_main = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

constexpr int kMaxInferenceThreads = 4;

}  // namespace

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

int onnxruntime_pool_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cores, 1, kMaxInferenceThreads);
}

Result<Ort::Env*> onnxruntime_env() {
  if (auto opened = ensure_onnxruntime(); !opened) return opened.failure();
  static std::mutex mutex;
  static Ort::Env* env = nullptr;  // never deleted: see the header
  std::lock_guard lock(mutex);
  if (env) return env;
  try {
    Ort::ThreadingOptions threads;
    threads.SetGlobalIntraOpNumThreads(onnxruntime_pool_threads());
    threads.SetGlobalInterOpNumThreads(1);
    // Idle threads sleep instead of spinning between runs: the embedder runs
    // one short text at a time beside the rest of the application.
    threads.SetGlobalSpinControl(0);
    auto made = std::make_unique<Ort::Env>(threads, ORT_LOGGING_LEVEL_ERROR, "velna");
    made->DisableTelemetryEvents();
    env = made.release();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return env;
}

void use_shared_threads(Ort::SessionOptions& options) { options.DisablePerSessionThreads(); }

}  // namespace velna
