#pragma once
// Interface state that survives restarts inside the preferences: the side
// panels' arrangement and the list of recently opened projects. The back end
// only builds the default layout and rewrites recent-project paths when the
// open project's folder is renamed; everything else is kept for the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

struct PanelConfig {
  std::string id;
  std::string side;  // any text; the default layout uses "left" and "right"
  std::uint32_t order = 0;
  bool visible = false;
  bool operator==(const PanelConfig&) const = default;
};

// The divider members keep the interface's camelCase spelling, in the stored
// file as in memory.
struct PanelLayout {
  std::vector<PanelConfig> panels;
  std::vector<double> leftDividers;
  std::vector<double> rightDividers;
  bool operator==(const PanelLayout&) const = default;
};

struct RecentProject {
  std::string path;
  std::string name;
  std::string last_opened;  // the interface's own text, never parsed
  // The interface's own record of the project's open notes (tabs, splits,
  // cursors), never parsed here; left out of the file when there is none.
  std::optional<std::string> session = std::nullopt;
  bool operator==(const RecentProject&) const = default;
};

constexpr auto json_desc(json::Type<PanelConfig>) {
  return json::record<PanelConfig>("PanelConfig", json::field("id", &PanelConfig::id),
                                   json::field("side", &PanelConfig::side),
                                   json::field("order", &PanelConfig::order),
                                   json::field("visible", &PanelConfig::visible));
}

constexpr auto json_desc(json::Type<PanelLayout>) {
  return json::record<PanelLayout>("PanelLayout", json::field("panels", &PanelLayout::panels),
                                   json::field("leftDividers", &PanelLayout::leftDividers),
                                   json::field("rightDividers", &PanelLayout::rightDividers));
}

constexpr auto json_desc(json::Type<RecentProject>) {
  return json::record<RecentProject>("RecentProject", json::field("path", &RecentProject::path),
                                     json::field("name", &RecentProject::name),
                                     json::field("last_opened", &RecentProject::last_opened),
                                     json::field("session", &RecentProject::session).omit_none().or_default([] {
                                       return std::optional<std::string>();
                                     }));
}

// Six panels, not grouped by side: "search", the left side's third, comes last.
PanelLayout default_panel_layout();

// Compact text (replies), pretty text (stored files), reads of a whole text
// and of a parsed value (a command argument).
std::string serialize_panel_layout(const PanelLayout& layout);
std::string serialize_panel_layout_pretty(const PanelLayout& layout);
Result<PanelLayout> deserialize_panel_layout(std::string_view text);
Result<PanelLayout> panel_layout_from_value(const json::Value& v);

std::string serialize_panel_config(const PanelConfig& panel);
std::string serialize_panel_config_pretty(const PanelConfig& panel);
Result<PanelConfig> deserialize_panel_config(std::string_view text);
Result<PanelConfig> panel_config_from_value(const json::Value& v);

std::string serialize_recent_project(const RecentProject& project);
std::string serialize_recent_project_pretty(const RecentProject& project);
Result<RecentProject> deserialize_recent_project(std::string_view text);
Result<RecentProject> recent_project_from_value(const json::Value& v);

// Lists: a JSON array read element by element; the first bad element fails all.
Result<std::vector<PanelConfig>> deserialize_panel_config_list(std::string_view text);
Result<std::vector<PanelConfig>> panel_config_list_from_value(const json::Value& v);
Result<std::vector<RecentProject>> deserialize_recent_project_list(std::string_view text);
Result<std::vector<RecentProject>> recent_project_list_from_value(const json::Value& v);

}  // namespace velna
