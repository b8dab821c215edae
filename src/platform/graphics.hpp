#pragma once
// What the machine offers for drawing: whether a GPU is there to render with.
#include <filesystem>

namespace velna {

// Whether the folder of direct-rendering devices (/dev/dri by default) holds
// a render node ("renderD" and a number). Without one, GL runs on the CPU
// and no GPU buffer can be shared between processes.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace velna
