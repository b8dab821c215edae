// A flush group holding the descriptors of a large change: it flushes early
// often enough to stay far inside the usual limit of open descriptors.
#include "platform/flush_group.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

// The soft limit of open descriptors lowered for one test, then put back.
struct DescriptorLimit {
  rlimit before{};
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    lowered.rlim_cur = std::min(soft, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before); }
};

// The folders of the project handle are opened as paths only, which the
// kernel refuses to flush: a folder is flushed through a descriptor opened
// again for reading.
TEST(FlushGroup, FoldersHeldAsPathsAreFlushed) {
  testing::TempDir dir;
  const UniqueFd as_path(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(as_path.valid());
  ASSERT_NE(::fsync(as_path.fd), 0);
  EXPECT_TRUE(flush_folder(as_path.fd).ok());
  FlushGroup group;
  group.add_folder(as_path.fd);
  EXPECT_EQ(group.open.size(), 1u);
  EXPECT_TRUE(flush_all(group).ok());
  group.add_folder(-1);
  EXPECT_EQ(flush_all(group).error(), "Failed to flush: Bad file descriptor (os error 9)");
  EXPECT_EQ(flush_folder(-1).error(), "Failed to flush: Bad file descriptor (os error 9)");
}

TEST(FlushGroup, AChangeOfThousandsOfFilesStaysInsideTheUsualDescriptorLimit) {
  testing::TempDir dir;
  const DescriptorLimit limit(1'024);
  FlushGroup group;
  for (int i = 0; i < 3'000; ++i) {
    const std::string path = (dir.path() / ("f" + std::to_string(i))).string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << "file " << i << ": " << std::strerror(errno);
    ASSERT_EQ(write_all(fd.fd, "text " + std::to_string(i)), 0);
    group.add(std::move(fd));
    if (i % 10 == 0) group.add_copy(UniqueFd(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).fd);
  }
  EXPECT_FALSE(group.early_failure);
  EXPECT_TRUE(flush_all(group).ok());
  EXPECT_TRUE(group.empty());
}

// A change that keeps a group per file (files written side by side, each
// into its own group) holds no more than its share of the limit however many
// files it writes: past the share a new file is flushed at once, and the
// groups flush whole without error.
TEST(FlushGroup, GroupsOfOneFileEachStayWithinTheirShareTogether) {
  testing::TempDir dir;
  const DescriptorLimit limit(256);
  std::vector<FlushGroup> groups(600);  // more than the limit itself
  size_t most_held = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string path = (dir.path() / ("f" + std::to_string(i))).string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << "file " << i << ": " << std::strerror(errno);
    ASSERT_EQ(write_all(fd.fd, "text " + std::to_string(i)), 0);
    groups[i].add(std::move(fd));
    most_held = std::max(most_held, flush_groups_held());
  }
  EXPECT_LE(most_held, 256u / 4) << "a quarter of the limit";
  FlushGroup all;
  for (auto& group : groups) all.take_all(group);
  EXPECT_TRUE(flush_all(all).ok());
  EXPECT_EQ(flush_groups_held(), 0u);
}

}  // namespace
}  // namespace velna
