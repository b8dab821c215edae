// Parsing the links handed to open_url: the scheme, the normalised form and
// the failures, as browsers parse them.
#include <gtest/gtest.h>

#include "commands/project_file_bodies.hpp"
#include "platform/web_url.hpp"

namespace velna {
namespace {

std::string parsed(std::string_view input) {
  auto r = parse_web_url(input);
  return r.ok() ? r->scheme + " " + r->serialized : "error: " + r.error();
}

TEST(WebUrl, NormalisedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com", "https https://example.com/"},
      {"HTTPS://Example.COM/a b?q=1 2#frag ment", "https https://example.com/a%20b?q=1%202#frag%20ment"},
      {"  http://example.com:80/x/../y/./z\t\n ", "http http://example.com/y/z"},
      {"https://example.com:8443", "https https://example.com:8443/"},
      {"http:\\\\example.com\\a\\b", "http http://example.com/a/b"},
      {"https://user:p@ss@example.com/", "https https://user:p%40ss@example.com/"},
      {"http://0x7f.1/", "http http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http http://[::1]:8080/"},
      {"https://bücher.example/straße", "https https://xn--bcher-kva.example/stra%C3%9Fe"},
      {"https://example.com/?q='x'", "https https://example.com/?q=%27x%27"},
      {"mailto:someone@example.org?subject=Hi there", "mailto mailto:someone@example.org?subject=Hi%20there"},
      {"MailTo:a@b", "mailto mailto:a@b"},
      {"file:///etc/passwd", "file "},
      {"javascript:alert(1)", "javascript javascript:alert(1)"},
      {"velna://open?x", "velna velna://open?x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parsed(input), expected) << input;
}

TEST(WebUrl, Failures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "relative URL without a base"},
      {"/path/only", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@/", "empty host"},
      {"http://example.com:99999/", "invalid port number"},
      {"http://example.com:12a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parsed(input), "error: " + expected) << input;
}

TEST(OpenUrl, OnlyWebAndMailLinksAreOpened) {
  EXPECT_EQ(open_url("file:///etc/passwd").error(),
            "URL scheme 'file' not allowed. Only http, https, and mailto are permitted.");
  EXPECT_EQ(open_url("Velna-Custom:thing").error(),
            "URL scheme 'velna-custom' not allowed. Only http, https, and mailto are permitted.");
  EXPECT_EQ(open_url("example.com").error(), "Invalid URL: relative URL without a base");
}

}  // namespace
}  // namespace velna
