// Deep links of a second start: which arguments count, how they are logged
// and what the page receives.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/deep_links.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

// The cases drive the deep-link code from its smallest parts up to the handler of a second start.
// That handler receives the whole argument list, calls one callback to bring the window forward
// and calls another once for each link it accepts. Log lines are caught through the process-wide
// sink, so what is written to the log can be compared with what the page is sent.
TEST(DeepLinks, Redaction) {
  const std::pair<const char*, const char*> cases[] = {
      {"velna://auth/callback?code=secret", "velna://auth/callback[redacted]"},
      {"velna://open#token", "velna://open[redacted]"},
      {"velna://a#frag?q=1", "velna://a#frag[redacted]"},
      {"velna://a?q=1#frag", "velna://a[redacted]"},
      {"velna://", "velna://"},
      {"velna://plain/path", "velna://plain/path"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(redact_deep_link(url), redacted) << url;
}

TEST(DeepLinks, OnlyExactSchemePrefixCounts) {
  EXPECT_TRUE(is_deep_link_url("velna://"));
  EXPECT_TRUE(is_deep_link_url("velna://x"));
  EXPECT_FALSE(is_deep_link_url("VELNA://x"));
  EXPECT_FALSE(is_deep_link_url("velna"));
  EXPECT_FALSE(is_deep_link_url("velna:"));
  EXPECT_FALSE(is_deep_link_url("/usr/bin/velna"));
}

// The sink keeps a pointer to this object. The mutex member makes it impossible to copy or move,
// so that pointer stays valid until the destructor runs.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture() {
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(r.target) + ": " + std::string(r.message));
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is gone before the
  // mutex and the lines it uses.
  ~LogCapture() { set_log_sink({}); }
};

TEST(DeepLinks, SecondStartBringsWindowForwardAndForwardsEachUrl) {
  LogCapture log;
  int forward = 0;
  std::vector<std::string> events;
  on_second_instance({"/usr/bin/velna", "velna://a?code=1", "VELNA://b", "velna", "velna://c#x", "velna://"},
                     [&] { ++forward; },
                     [&](std::string_view e, std::string_view p) { events.push_back(std::string(e) + " " + std::string(p)); });
  EXPECT_EQ(forward, 1);
  // The payload is a JSON string, hence the inner quotes, and it carries the full link; only the
  // log gets the redacted form.
  EXPECT_EQ(events, (std::vector<std::string>{"single-instance-deep-link \"velna://a?code=1\"",
                                              "single-instance-deep-link \"velna://c#x\"",
                                              "single-instance-deep-link \"velna://\""}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "velna_lib: Single-instance callback fired. argv count: 6",
                           "velna_lib: Forwarding deep-link URL from single-instance: velna://a[redacted]",
                           "velna_lib: Forwarding deep-link URL from single-instance: velna://c[redacted]",
                           "velna_lib: Forwarding deep-link URL from single-instance: velna://",
                       }));
}

TEST(DeepLinks, NoUrlOnlyBringsForwardAndMissingWindowStillForwards) {
  int forward = 0;
  int emitted = 0;
  on_second_instance({"velna"}, [&] { ++forward; }, [&](std::string_view, std::string_view) { ++emitted; });
  EXPECT_EQ(forward, 1);
  EXPECT_EQ(emitted, 0);
  // A null callback stands for the missing window: it is skipped and the link is still sent.
  on_second_instance({"velna", "velna://x"}, nullptr, [&](std::string_view, std::string_view) { ++emitted; });
  EXPECT_EQ(emitted, 1);
  EXPECT_EQ(deep_link_args({"velna", "velna://x", "y"}), std::vector<std::string>{"velna://x"});
}

// A link whose path would be cut short at a NUL names another folder than
// the one the question shows: it never reaches the page.
TEST(DeepLinks, ALinkHoldingANulIsDropped) {
  // Escapes are decoded once: "%2500" becomes the text "%00", and "%0" is no complete escape. The
  // raw NUL needs the explicit length 22, because a string built from the bare literal would end
  // before it.
  const std::pair<std::string, bool> cases[] = {
      {"velna://open?path=/home/u/Other%00/../Mine", true},
      {"velna://open?path=/home/u/Mine&file=a%00.md", true},
      {std::string("velna://open?path=/x\0y", 22), true},
      {"velna://open?path=%00", true},
      {"velna://open?path=/home/u/Mine%2500", false},  // the text "%00", no NUL
      {"velna://open?path=/home/u/Mine%20Notes", false},
      {"velna://open?path=/home/u/Mine%0", false},
  };
  for (const auto& [url, holds] : cases) {
    EXPECT_EQ(deep_link_holds_nul(url), holds) << url;
    EXPECT_EQ(deep_link_args({"velna", url}).size(), holds ? 0u : 1u) << url;
    int emitted = 0;
    on_second_instance({"velna", url}, nullptr, [&](std::string_view, std::string_view) { ++emitted; });
    EXPECT_EQ(emitted, holds ? 0 : 1) << url;
  }
}

}  // namespace
}  // namespace velna
