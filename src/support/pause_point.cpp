// The test hold points of commands; see the header for the protocol.
#include "support/pause_point.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velna {
namespace {

struct PauseSetting {
  std::string point;
  std::string folder;
};

const PauseSetting& pause_setting() {
  static const PauseSetting setting = [] {
    const char* point = std::getenv("VELNA_PAUSE_AT");
    const char* folder = std::getenv("VELNA_PAUSE_DIR");
    if (!point || !folder || !*point || !*folder) return PauseSetting{};
    return PauseSetting{point, folder};
  }();
  return setting;
}

}  // namespace

void pause_point(std::string_view name) {
  const PauseSetting& setting = pause_setting();
  if (setting.point.empty() || setting.point != name) return;
  const std::string reached_path = setting.folder + "/reached";
  const std::string go_path = setting.folder + "/go";
  // Not blocking: a test that is gone leaves no reader, and the point passes.
  const int reached = ::open(reached_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (reached < 0) return;
  const std::string line = std::string(name) + "\n";
  const bool told = ::write(reached, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(reached);
  if (!told) return;
  const int go = ::open(go_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (go < 0) return;
  char byte = 0;
  while (::read(go, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(go);
}

}  // namespace velna
