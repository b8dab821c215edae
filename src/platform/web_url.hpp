#pragma once
// Parsing an absolute web URL the way browsers do (the WHATWG URL Standard)
// for the schemes the system opens: http and https with their host, port and
// path rules, and opaque URLs such as mailto. Other schemes are only
// recognised, so that a caller can name the scheme it refuses.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velna {

struct WebUrl {
  std::string scheme;      // lower case, without ":"
  std::string serialized;  // the normalised text; empty for schemes not parsed further
};

// The error text describes the failure ("relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid international domain name", "invalid domain character",
// or "ICU is not available: {}" when the host needs ICU and it cannot be
// opened).
Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace velna
