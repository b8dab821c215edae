// The GPU check that decides how the window's web view hands its frames over.
#include <gtest/gtest.h>

#include "platform/graphics.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using testing::TempDir;

TEST(GpuRenderNode, FoundOnlyAsARenderNode) {
  struct Case {
    std::vector<std::string> entries;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},                          // an empty folder
      {{"card0"}, false},                   // a display card without a render node
      {{"by-path", "card1"}, false},        // what a virtual display setup may show
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.entries) dir.write(name, "");
    EXPECT_EQ(has_gpu_render_node(dir.path()), c.expected) << ::testing::PrintToString(c.entries);
  }
}

TEST(GpuRenderNode, AMissingOrUnreadableFolderMeansNone) {
  TempDir dir;
  EXPECT_FALSE(has_gpu_render_node(dir / "dri"));
  dir.write("dri", "not a folder");
  EXPECT_FALSE(has_gpu_render_node(dir / "dri"));
}

}  // namespace
}  // namespace velna
