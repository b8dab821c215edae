#pragma once
// The user's preferences record and its partial update.
//
// `Preferences` is stored whole in the per-user preferences file and answered
// whole to the interface. Every member has a value for a stored object that
// lacks its key, so files written by older or newer versions still load; the
// one value that differs from a fresh record is `theme` ("dark" fresh, "auto"
// when absent). Most members are kept only for the interface and are stored
// and returned as given, never checked or clamped.
//
// `PreferencesUpdate` is what the interface sends to change them: one optional
// member per preference, where absent or null keeps the stored value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "records/layout_records.hpp"
#include "records/settings_records.hpp"
#include "support/result.hpp"

namespace velna {

struct Preferences {
  bool show_formatting = true;
  bool show_toolbar = true;
  bool show_line_numbers_styled = false;
  bool show_line_numbers_plain = true;
  std::uint32_t left_pane_width = 256;
  std::uint32_t right_pane_width = 288;
  std::optional<std::string> last_project_path;
  bool auto_save = true;
  bool auto_checkpoint_before_accept = false;
  CheckpointPruningSettings checkpoint_pruning;
  ProposalPruningSettings proposal_pruning;
  VersionPruningSettings version_pruning;
  std::uint32_t tab_size = 4;
  std::string theme = "dark";
  bool spell_check = true;
  std::uint32_t text_size = 14;
  std::string font_family = "inter";
  double line_height = 1.7;
  std::string post_proposal_display = "all_modified";
  std::string default_diff_view_mode = "inline";
  std::string diff_color_scheme = "default";
  bool claude_integration_dismissed = false;
  AutoVersioningSettings auto_versioning;
  SimpleVersionPruningSettings simple_version_pruning;
  PanelLayout panel_layout = default_panel_layout();
  bool auto_check_updates = true;
  std::optional<std::int64_t> update_check_last_time;
  bool terms_accepted = false;
  bool onboarding_banner_dismissed = false;
  std::uint32_t session_count = 0;
  std::optional<std::int64_t> first_launch_timestamp;
  std::string distill_folder = "_velna/distillations/";
  std::string link_auto_update = "auto_scan";
  std::optional<std::string> onboarding_tour_version;
  bool onboarding_tour_completed = false;
  bool onboarding_walkthrough_completed = false;
  std::optional<std::uint32_t> onboarding_walkthrough_step;
  std::vector<RecentProject> recent_projects;
  bool auto_reopen_last_project = false;
  bool show_history = false;
  bool show_current_file_only = false;
  bool account_use_case_prompted = false;
  bool file_tree_auto_reveal = true;
  bool auto_download_updates = false;
  bool show_whats_new = true;
  std::string whats_new_last_seen_version;
  bool operator==(const Preferences&) const = default;
};

// A fresh record: the member initialisers above.
Preferences default_preferences();

// What a stored object that lacks the key reads as.
std::string default_theme();
std::string default_font_family();
std::string default_post_proposal_display();
std::string default_diff_mode();
std::string default_diff_color_scheme();
std::string default_distill_folder();
std::string default_link_auto_update();

namespace preferences_detail {
template <auto V>
constexpr auto constant() {
  return [] { return V; };
}
template <class T>
constexpr auto none() {
  return [] { return std::optional<T>(); };
}
template <class T>
constexpr auto fresh() {
  return [] { return T{}; };
}
}  // namespace preferences_detail

constexpr auto json_desc(json::Type<Preferences>) {
  using P = Preferences;
  using json::field;
  using namespace preferences_detail;
  return json::record<P>(
      "Preferences",
      field("show_formatting", &P::show_formatting).or_default(constant<true>()),
      field("show_toolbar", &P::show_toolbar).or_default(constant<true>()),
      field("show_line_numbers_styled", &P::show_line_numbers_styled).or_default(constant<false>()),
      field("show_line_numbers_plain", &P::show_line_numbers_plain).or_default(constant<true>()),
      field("left_pane_width", &P::left_pane_width).or_default(constant<std::uint32_t{256}>()),
      field("right_pane_width", &P::right_pane_width).or_default(constant<std::uint32_t{288}>()),
      field("last_project_path", &P::last_project_path).or_default(none<std::string>()),
      field("auto_save", &P::auto_save).or_default(constant<true>()),
      field("auto_checkpoint_before_accept", &P::auto_checkpoint_before_accept).or_default(constant<false>()),
      field("checkpoint_pruning", &P::checkpoint_pruning).or_default(fresh<CheckpointPruningSettings>()),
      field("proposal_pruning", &P::proposal_pruning).or_default(fresh<ProposalPruningSettings>()),
      field("version_pruning", &P::version_pruning).or_default(fresh<VersionPruningSettings>()),
      field("tab_size", &P::tab_size).or_default(constant<std::uint32_t{4}>()),
      field("theme", &P::theme).or_default(default_theme),
      field("spell_check", &P::spell_check).or_default(constant<true>()),
      field("text_size", &P::text_size).or_default(constant<std::uint32_t{14}>()),
      field("font_family", &P::font_family).or_default(default_font_family),
      field("line_height", &P::line_height).or_default(constant<1.7>()),
      field("post_proposal_display", &P::post_proposal_display).or_default(default_post_proposal_display),
      field("default_diff_view_mode", &P::default_diff_view_mode).or_default(default_diff_mode),
      field("diff_color_scheme", &P::diff_color_scheme).or_default(default_diff_color_scheme),
      field("claude_integration_dismissed", &P::claude_integration_dismissed).or_default(constant<false>()),
      field("auto_versioning", &P::auto_versioning).or_default(fresh<AutoVersioningSettings>()),
      field("simple_version_pruning", &P::simple_version_pruning)
          .or_default(fresh<SimpleVersionPruningSettings>()),
      field("panel_layout", &P::panel_layout).or_default(default_panel_layout),
      field("auto_check_updates", &P::auto_check_updates).or_default(constant<true>()),
      field("update_check_last_time", &P::update_check_last_time).or_default(none<std::int64_t>()),
      field("terms_accepted", &P::terms_accepted).or_default(constant<false>()),
      field("onboarding_banner_dismissed", &P::onboarding_banner_dismissed).or_default(constant<false>()),
      field("session_count", &P::session_count).or_default(constant<std::uint32_t{0}>()),
      field("first_launch_timestamp", &P::first_launch_timestamp).or_default(none<std::int64_t>()),
      field("distill_folder", &P::distill_folder).or_default(default_distill_folder),
      field("link_auto_update", &P::link_auto_update).or_default(default_link_auto_update),
      field("onboarding_tour_version", &P::onboarding_tour_version).or_default(none<std::string>()),
      field("onboarding_tour_completed", &P::onboarding_tour_completed).or_default(constant<false>()),
      field("onboarding_walkthrough_completed", &P::onboarding_walkthrough_completed)
          .or_default(constant<false>()),
      field("onboarding_walkthrough_step", &P::onboarding_walkthrough_step).or_default(none<std::uint32_t>()),
      field("recent_projects", &P::recent_projects).or_default(fresh<std::vector<RecentProject>>()),
      field("auto_reopen_last_project", &P::auto_reopen_last_project).or_default(constant<false>()),
      field("show_history", &P::show_history).or_default(constant<false>()),
      field("show_current_file_only", &P::show_current_file_only).or_default(constant<false>()),
      field("account_use_case_prompted", &P::account_use_case_prompted).or_default(constant<false>()),
      field("file_tree_auto_reveal", &P::file_tree_auto_reveal).or_default(constant<true>()),
      field("auto_download_updates", &P::auto_download_updates).or_default(constant<false>()),
      field("show_whats_new", &P::show_whats_new).or_default(constant<true>()),
      field("whats_new_last_seen_version", &P::whats_new_last_seen_version).or_default(fresh<std::string>()));
}

// The reply of the preferences query: one line, no whitespace.
std::string serialize_preferences_compact(const Preferences& prefs);
// The whole content of the preferences file: two-space indent, no final newline.
std::string serialize_preferences_pretty(const Preferences& prefs);
// Reads the preferences file's text; messages end with the line and column.
Result<Preferences> deserialize_preferences(std::string_view text);

// The position, in declaration order, of the member that `key` names exactly
// (case-sensitive, untrimmed); none for a key no member has. The update's
// members share this key table.
std::optional<std::size_t> match_preferences_field(std::string_view key);

// ---------------------------------------------------------------- update

struct PreferencesUpdate {
  std::optional<bool> show_formatting;
  std::optional<bool> show_toolbar;
  std::optional<bool> show_line_numbers_styled;
  std::optional<bool> show_line_numbers_plain;
  std::optional<std::uint32_t> left_pane_width;
  std::optional<std::uint32_t> right_pane_width;
  std::optional<std::string> last_project_path;
  std::optional<bool> auto_save;
  std::optional<bool> auto_checkpoint_before_accept;
  std::optional<CheckpointPruningSettings> checkpoint_pruning;
  std::optional<ProposalPruningSettings> proposal_pruning;
  std::optional<VersionPruningSettings> version_pruning;
  std::optional<std::uint32_t> tab_size;
  std::optional<std::string> theme;
  std::optional<bool> spell_check;
  std::optional<std::uint32_t> text_size;
  std::optional<std::string> font_family;
  std::optional<double> line_height;
  std::optional<std::string> post_proposal_display;
  std::optional<std::string> default_diff_view_mode;
  std::optional<std::string> diff_color_scheme;
  std::optional<bool> claude_integration_dismissed;
  std::optional<AutoVersioningSettings> auto_versioning;
  std::optional<SimpleVersionPruningSettings> simple_version_pruning;
  std::optional<PanelLayout> panel_layout;
  std::optional<bool> auto_check_updates;
  std::optional<std::int64_t> update_check_last_time;
  std::optional<bool> terms_accepted;
  std::optional<bool> onboarding_banner_dismissed;
  std::optional<std::uint32_t> session_count;
  std::optional<std::int64_t> first_launch_timestamp;
  std::optional<std::string> distill_folder;
  std::optional<std::string> link_auto_update;
  std::optional<std::string> onboarding_tour_version;
  std::optional<bool> onboarding_tour_completed;
  std::optional<bool> onboarding_walkthrough_completed;
  std::optional<std::uint32_t> onboarding_walkthrough_step;
  std::optional<std::vector<RecentProject>> recent_projects;
  std::optional<bool> auto_reopen_last_project;
  std::optional<bool> show_history;
  std::optional<bool> show_current_file_only;
  std::optional<bool> account_use_case_prompted;
  std::optional<bool> file_tree_auto_reveal;
  std::optional<bool> auto_download_updates;
  std::optional<bool> show_whats_new;
  std::optional<std::string> whats_new_last_seen_version;
};

// Read only from a command argument, never written: every member reads as
// none when absent or null; the array form needs one element per member.
constexpr auto json_desc(json::Type<PreferencesUpdate>) {
  using U = PreferencesUpdate;
  using json::field;
  return json::record<U>(
      "PreferencesUpdate", field("show_formatting", &U::show_formatting), field("show_toolbar", &U::show_toolbar),
      field("show_line_numbers_styled", &U::show_line_numbers_styled),
      field("show_line_numbers_plain", &U::show_line_numbers_plain),
      field("left_pane_width", &U::left_pane_width), field("right_pane_width", &U::right_pane_width),
      field("last_project_path", &U::last_project_path), field("auto_save", &U::auto_save),
      field("auto_checkpoint_before_accept", &U::auto_checkpoint_before_accept),
      field("checkpoint_pruning", &U::checkpoint_pruning), field("proposal_pruning", &U::proposal_pruning),
      field("version_pruning", &U::version_pruning), field("tab_size", &U::tab_size), field("theme", &U::theme),
      field("spell_check", &U::spell_check), field("text_size", &U::text_size),
      field("font_family", &U::font_family), field("line_height", &U::line_height),
      field("post_proposal_display", &U::post_proposal_display),
      field("default_diff_view_mode", &U::default_diff_view_mode),
      field("diff_color_scheme", &U::diff_color_scheme),
      field("claude_integration_dismissed", &U::claude_integration_dismissed),
      field("auto_versioning", &U::auto_versioning), field("simple_version_pruning", &U::simple_version_pruning),
      field("panel_layout", &U::panel_layout), field("auto_check_updates", &U::auto_check_updates),
      field("update_check_last_time", &U::update_check_last_time), field("terms_accepted", &U::terms_accepted),
      field("onboarding_banner_dismissed", &U::onboarding_banner_dismissed),
      field("session_count", &U::session_count), field("first_launch_timestamp", &U::first_launch_timestamp),
      field("distill_folder", &U::distill_folder), field("link_auto_update", &U::link_auto_update),
      field("onboarding_tour_version", &U::onboarding_tour_version),
      field("onboarding_tour_completed", &U::onboarding_tour_completed),
      field("onboarding_walkthrough_completed", &U::onboarding_walkthrough_completed),
      field("onboarding_walkthrough_step", &U::onboarding_walkthrough_step),
      field("recent_projects", &U::recent_projects),
      field("auto_reopen_last_project", &U::auto_reopen_last_project), field("show_history", &U::show_history),
      field("show_current_file_only", &U::show_current_file_only),
      field("account_use_case_prompted", &U::account_use_case_prompted),
      field("file_tree_auto_reveal", &U::file_tree_auto_reveal),
      field("auto_download_updates", &U::auto_download_updates), field("show_whats_new", &U::show_whats_new),
      field("whats_new_last_seen_version", &U::whats_new_last_seen_version));
}

// Reads the update from a parsed value (the argument of the save command);
// messages carry no position. The command reads it as a record argument under
// the key "preferences", which frames any failure as the argument error.
Result<PreferencesUpdate> preferences_update_from_value(const json::Value& v);

// Every member the update carries replaces the stored one; none keeps it.
// Nested settings, the panel layout and the recent-project list are replaced
// whole. Nothing is checked or clamped, and it cannot fail.
void apply_preferences_update(Preferences& stored, PreferencesUpdate&& update);

}  // namespace velna
