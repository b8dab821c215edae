#pragma once
// Records shared with the assistant's connector: the status file it writes
// (mcp_status.json), the compatibility verdict answered to the interface, and
// the desktop status file this application writes for the connector.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

// Written by the connector; read here only.
struct McpStatus {
  std::string mcp_version;          // semantic-version text
  std::uint32_t protocol_version = 0;
  std::string min_desktop_version;  // semantic-version text
  std::string last_active;          // RFC 3339 text, judged by its reader
};

// The verdict on the connector and this application fitting together,
// written as an object whose first member "type" names the variant.
struct McpCompatibility {
  struct Compatible {
    std::string mcp_version;
  };
  struct McpOutdated {
    std::string mcp_version;
    std::string min_required;  // the oldest connector version accepted
  };
  struct DesktopOutdated {
    std::string mcp_version;
    std::string min_required;  // the connector's minimum, or "newer version"
  };
  struct NotDetected {};

  std::variant<Compatible, McpOutdated, DesktopOutdated, NotDetected> verdict;
};

// What the connector reads to learn the open project and that we are alive.
struct DesktopStatus {
  std::string desktop_version;
  std::optional<std::string> root_path;  // null when no project is open
  std::string last_active;               // UTC clock text ending in "+00:00"
  std::optional<bool> is_obsidian_vault;
};

constexpr auto json_desc(json::Type<McpStatus>) {
  using json::field;
  return json::record<McpStatus>("McpStatus", field("mcp_version", &McpStatus::mcp_version),
                                 field("protocol_version", &McpStatus::protocol_version),
                                 field("min_desktop_version", &McpStatus::min_desktop_version),
                                 field("last_active", &McpStatus::last_active));
}

constexpr auto json_desc(json::Type<DesktopStatus>) {
  using json::field;
  return json::record<DesktopStatus>("DesktopStatus", field("desktop_version", &DesktopStatus::desktop_version),
                                     field("root_path", &DesktopStatus::root_path),
                                     field("last_active", &DesktopStatus::last_active),
                                     field("is_obsidian_vault", &DesktopStatus::is_obsidian_vault));
}

// Written only; found by argument-dependent lookup from the generic writers.
void write_json(json::Writer& w, const McpCompatibility& verdict);

std::string serialize_mcp_status(const McpStatus& status);
Result<McpStatus> deserialize_mcp_status(std::string_view text);
std::string serialize_mcp_compatibility(const McpCompatibility& verdict);

std::string serialize_desktop_status_pretty(const DesktopStatus& status);
Result<DesktopStatus> deserialize_desktop_status(std::string_view text);

}  // namespace velna
