// Opening shared libraries on first use with dlopen and dlsym.
#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace velna {

std::vector<std::string> library_candidates(const char* override_env, std::vector<std::string> defaults) {
  if (const char* file = std::getenv(override_env); file && *file) return {file};
  return defaults;
}

Status open_shared_library(std::string_view display_name, const std::vector<std::string>& candidates,
                           const std::vector<LibraryEntry>& entries) {
  std::string why = "no file to open";
  void* handle = nullptr;
  for (size_t i = 0; i < candidates.size() && !handle; ++i) {
    const std::string& file = candidates[i];
    const bool last = i + 1 == candidates.size();
    // A path that is not there is passed over quietly unless it is the last
    // hope; a bare name goes through the loader's own search.
    if (file.find('/') != std::string::npos && !last && ::access(file.c_str(), F_OK) != 0) continue;
    handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* text = ::dlerror();
      why = text ? text : file + ": cannot be opened";
    }
  }
  if (!handle) return fail(fmt::format("{} is not available: {}", display_name, why));
  for (const LibraryEntry& e : entries) {
    ::dlerror();
    void* address = ::dlsym(handle, e.name);
    if (!address) {
      const char* text = ::dlerror();
      std::string missing = text ? std::string(text) : fmt::format("no entry point {}", e.name);
      for (const LibraryEntry& filled : entries) *filled.slot = nullptr;
      ::dlclose(handle);
      return fail(fmt::format("{} is not available: {}", display_name, missing));
    }
    *e.slot = address;
  }
  return {};
}

}  // namespace velna
