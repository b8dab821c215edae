// The GPU check on Linux: the render nodes of the DRM subsystem.
#include "platform/graphics.hpp"

#include <string_view>
#include <system_error>

namespace velna {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace velna
