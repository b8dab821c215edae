// The test pause at a named step.
#include "support/test_pause.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velna {

void pause_for_test(std::string_view step) {
  const char* setting = std::getenv("VELNA_TEST_PAUSE");
  if (setting == nullptr) return;
  const std::string_view value(setting);
  // The colon must follow the step directly, so a step that is only the beginning of the
  // configured one does not match.
  if (!value.starts_with(step) || value.size() <= step.size() || value[step.size()] != ':') return;
  const std::string folder(value.substr(step.size() + 1));
  const std::string said = std::string(step) + "\n";
  // Opening a FIFO for writing blocks until a reader opens it, so the test must be listening. A
  // failed open skips the pause.
  const int reached = ::open((folder + "/reached").c_str(), O_WRONLY | O_CLOEXEC);
  if (reached < 0) return;
  ssize_t n;
  do {
    n = ::write(reached, said.data(), said.size());
  } while (n < 0 && errno == EINTR);
  ::close(reached);
  const int go = ::open((folder + "/go").c_str(), O_RDONLY | O_CLOEXEC);
  if (go < 0) return;
  char c = 0;
  // A read of 0 means the writer closed the FIFO and ends the wait too; only an interrupted read
  // is repeated.
  do {
    n = ::read(go, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(go);
}

}  // namespace velna
