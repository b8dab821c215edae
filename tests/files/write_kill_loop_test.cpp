// A writer killed at random moments while it saves a large document through
// the command dispatcher: afterwards the document is always whole, the old
// text or the new one, never empty or cut short.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr size_t kDocumentBytes = 256 << 10;
constexpr int kKills = 200;

// Two versions of the document that differ in every line, so that any mix or
// cut of them is told apart from both.
std::string version_text(char mark) {
  std::string line(63, mark);
  line += '\n';
  std::string text;
  text.reserve(kDocumentBytes);
  while (text.size() < kDocumentBytes) text += line;
  return text;
}

// The file's bytes, read into a buffer that is reused from kill to kill.
std::string_view read_into(const fs::path& file, std::string& buffer) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), got);
}

json::Value save_request(const std::string& content) { return json::Value{{"path", "big.txt"}, {"content", content}}; }

// The child: saves the two prepared requests in turn through the real
// dispatcher until it is killed, with a byte on `started` just before each
// save. The requests were built before the fork and are moved, not copied,
// so the child reaches its first save at once.
[[noreturn]] void keep_writing(const fs::path& root, json::Value& first, json::Value& second,
                               const std::string& first_text, const std::string& second_text, int started) {
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  AppHandle app{nullptr, {}};
  CommandHost host{*state, app};
  for (unsigned n = 0;; ++n) {
    CommandInvoke inv{"write_file", {}, [](CommandReply r) {
                        if (r.kind == CommandReply::Kind::Error) ::_exit(3);
                      }};
    // Later saves (rarely reached) build their requests afresh.
    inv.payload.value = n < 2 ? std::move(n == 0 ? first : second) : save_request(n % 2 ? second_text : first_text);
    if (::write(started, "s", 1) != 1) ::_exit(4);
    if (!invoke_handler(host, inv)) ::_exit(2);
  }
}

TEST(WriteKillLoop, TheDocumentIsAlwaysWhole) {
  testing::TempDir root;
  const std::string a = version_text('a'), b = version_text('b');
  testing::write_file(root / "big.txt", a);
  json::Value request_a = save_request(a), request_b = save_request(b);
  std::mt19937 random(20261214);
  // The kill lands during the first save (or, one time in four, the second),
  // somewhere in its checks, its write or its flush.
  std::uniform_int_distribution<int> quarter(0, 3);
  std::uniform_int_distribution<int> delay_us(0, 2000);
  std::string buffer(kDocumentBytes + 1, '\0');
  int cut = 0;
  int changed = 0;  // kills after which the writer had replaced the document
  std::string before = a;
  for (int kill = 0; kill < kKills; ++kill) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(started[0]);
      // The first save always changes the document.
      if (before == a) keep_writing(root.path(), request_b, request_a, b, a, started[1]);
      keep_writing(root.path(), request_a, request_b, a, b, started[1]);
    }
    ::close(started[1]);
    char byte;
    for (int n = quarter(random) == 0 ? 2 : 1; n > 0; --n) ASSERT_EQ(::read(started[0], &byte, 1), 1);
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    ::close(started[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    const std::string_view now = read_into(root / "big.txt", buffer);
    if (now != a && now != b) ++cut;
    if (now != before) ++changed;
    before = now == a ? a : now == b ? b : std::string(now);
    // A killed writer leaves at most its hidden temp file; nothing else
    // appears beside the document. (Removed here to keep the disk use small.)
    for (const auto& e : fs::directory_iterator(root.path())) {
      const std::string name = e.path().filename().string();
      if (name == "big.txt") continue;
      EXPECT_TRUE(name.starts_with(".big.txt.tmp.")) << name;
      fs::remove(e.path());
    }
  }
  EXPECT_EQ(cut, 0) << "documents found cut or mixed after " << kKills << " kills";
  // The kills must have met the writer at work, not only before its first save.
  EXPECT_GT(changed, kKills / 10) << changed;
}

}  // namespace
}  // namespace velna
