#pragma once
// ONNX Runtime, opened when the embedder is first built. Its whole C API is
// reached through the one entry OrtGetApiBase; the C++ header is compiled in
// its manual-initialisation form and is usable once this has succeeded.
#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

// The files tried, in order: $VELNA_ONNXRUNTIME_LIBRARY when set; the
// private library folder of an installed tree (bin/../lib/velna/); the
// library this build was made with; the plain soname (a system library).
std::vector<std::string> onnxruntime_library_candidates();

// Opens ONNX Runtime (once per process; later calls answer the first
// outcome at once) and initialises the C++ API. Errors: "ONNX Runtime is not
// available: {}" with the loader's text, or "ONNX Runtime is not available:
// the library does not offer API version {}" for a library older than the
// headers. Safe from any thread.
Status ensure_onnxruntime();

// The same from the given files, without remembering the outcome (tests).
Status open_onnxruntime(const std::vector<std::string>& candidates);

}  // namespace velna
