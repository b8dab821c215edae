#include "shell/deep_links.hpp"

#include <fmt/format.h>

#include "records/json/codec.hpp"
#include "support/log.hpp"

namespace velna {

bool is_deep_link_url(std::string_view arg) { return arg.starts_with("velna://"); }

bool deep_link_holds_nul(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return true;
  // Sees one level of encoding only: "%2500" does not match, as the characters after its "%" are
  // "25".
  for (size_t at = url.find('%'); at != std::string_view::npos; at = url.find('%', at + 1)) {
    // The size test keeps both digit reads in bounds: in "a%0" the "%" is at 1, and 3 - 1 = 2 is
    // too short.
    if (url.size() - at >= 3 && url[at + 1] == '0' && url[at + 2] == '0') return true;
  }
  return false;
}

std::string redact_deep_link(std::string_view url) {
  auto cut = url.find('?');
  if (cut == std::string_view::npos) cut = url.find('#');
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "[redacted]";
}

std::vector<std::string> deep_link_args(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (const std::string& a : argv) {
    if (!is_deep_link_url(a)) continue;
    if (deep_link_holds_nul(a)) {
      log_info("velna_lib", fmt::format("Ignoring a deep-link URL holding a NUL character: {}", redact_deep_link(a)));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

void on_second_instance(const std::vector<std::string>& argv, const std::function<void()>& bring_forward,
                        const std::function<void(std::string_view, std::string_view)>& emit) {
  log_info("velna_lib", fmt::format("Single-instance callback fired. argv count: {}", argv.size()));
  if (bring_forward) bring_forward();
  for (const std::string& arg : argv) {
    if (!is_deep_link_url(arg)) continue;
    if (deep_link_holds_nul(arg)) {
      log_info("velna_lib", fmt::format("Ignoring a deep-link URL holding a NUL character: {}", redact_deep_link(arg)));
      continue;
    }
    log_info("velna_lib", fmt::format("Forwarding deep-link URL from single-instance: {}", redact_deep_link(arg)));
    // The payload goes out as JSON text because the page bridge hands it to JSON.parse.
    if (emit) emit("single-instance-deep-link", json::to_compact(arg));
  }
}

}  // namespace velna
