#pragma once
// ONNX Runtime, opened when the embedder is first built. Its whole C API is
// reached through the one entry OrtGetApiBase; the C++ header is compiled in
// its manual-initialisation form and is usable once this has succeeded.
//
// The runtime is held to two rules here. It starts no program and opens no
// socket: its builds carry a telemetry client that, when the environment is
// made, reads the machine's identity (through a shell running `blkid` where
// /etc/machine-id is missing) and uploads events; it is switched off before
// the environment exists. And nothing waits on its threads: the process has
// one environment with one pool of threads that every session shares, and
// neither the environment nor the pool is ever released, so releasing a
// session joins nothing and the process ends without tearing the runtime
// down.
#include <string>
#include <vector>

#include "support/result.hpp"

namespace Ort {
struct Env;
struct SessionOptions;
}  // namespace Ort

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

// The process's environment, made on first use (after ensure_onnxruntime
// succeeded) with telemetry off and the shared intra-op pool, and kept to the
// end of the process. Error: the runtime's text. Safe from any thread.
Result<Ort::Env*> onnxruntime_env();

// Options for a session of that environment: it runs on the shared pool and
// owns no thread of its own.
void use_shared_threads(Ort::SessionOptions& options);

// How many threads the shared pool has: one per core the process may run
// on, at most four (a text is short; more threads only wait on each other).
int onnxruntime_pool_threads();

}  // namespace velna
