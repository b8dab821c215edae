/*
 * Supplies the default panel arrangement and the named entry points for reading and writing layout
 * records. Each entry point only picks a record type and a codec template; the keys and their
 * order come from the json_desc functions in the header. A change to the stored form therefore
 * belongs there, not here.
 */
#include "records/layout_records.hpp"

namespace velna {

// Serves both a fresh Preferences record and a stored one that lacks the panel_layout key, so a
// change here reaches both.
PanelLayout default_panel_layout() {
  return PanelLayout{
      {
          {"files", "left", 0, true},
          {"proposals", "left", 1, true},
          {"toc", "right", 0, false},
          {"history", "right", 1, false},
          {"links", "right", 2, false},
          {"search", "left", 2, false},
      },
      {50.0},
      {50.0},
  };
}

std::string serialize_panel_layout(const PanelLayout& layout) { return json::to_compact(layout); }
std::string serialize_panel_layout_pretty(const PanelLayout& layout) { return json::to_pretty(layout); }
Result<PanelLayout> deserialize_panel_layout(std::string_view text) { return json::from_text<PanelLayout>(text); }
Result<PanelLayout> panel_layout_from_value(const json::Value& v) { return json::from_value<PanelLayout>(v); }

std::string serialize_panel_config(const PanelConfig& panel) { return json::to_compact(panel); }
std::string serialize_panel_config_pretty(const PanelConfig& panel) { return json::to_pretty(panel); }
Result<PanelConfig> deserialize_panel_config(std::string_view text) { return json::from_text<PanelConfig>(text); }
Result<PanelConfig> panel_config_from_value(const json::Value& v) { return json::from_value<PanelConfig>(v); }

std::string serialize_recent_project(const RecentProject& project) { return json::to_compact(project); }
std::string serialize_recent_project_pretty(const RecentProject& project) { return json::to_pretty(project); }
Result<RecentProject> deserialize_recent_project(std::string_view text) {
  return json::from_text<RecentProject>(text);
}
Result<RecentProject> recent_project_from_value(const json::Value& v) {
  return json::from_value<RecentProject>(v);
}

// The vector type makes the codec expect an array at the top level, where the single-record
// readers expect one record.
Result<std::vector<PanelConfig>> deserialize_panel_config_list(std::string_view text) {
  return json::from_text<std::vector<PanelConfig>>(text);
}
Result<std::vector<PanelConfig>> panel_config_list_from_value(const json::Value& v) {
  return json::from_value<std::vector<PanelConfig>>(v);
}
Result<std::vector<RecentProject>> deserialize_recent_project_list(std::string_view text) {
  return json::from_text<std::vector<RecentProject>>(text);
}
Result<std::vector<RecentProject>> recent_project_list_from_value(const json::Value& v) {
  return json::from_value<std::vector<RecentProject>>(v);
}

}  // namespace velna
