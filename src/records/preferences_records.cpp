/*
 * Reads, writes and merges the preferences through two compile-time field tables, one for the
 * stored record and one for its partial update. The tables are paired by position, so the static
 * assertions stop the build when the two structs drift apart. A save reads the update from a
 * parsed value, then moves its present members into the stored record.
 */
#include "records/preferences_records.hpp"

#include <type_traits>
#include <utility>

namespace velna {

namespace {

constexpr auto kPreferencesDesc = json_desc(json::Type<Preferences>{});
constexpr auto kUpdateDesc = json_desc(json::Type<PreferencesUpdate>{});

// Strips one optional layer, so bool and optional<bool> in the record both pair with
// optional<bool> in the update.
template <class T>
struct without_optional {
  using type = T;
};
template <class T>
struct without_optional<std::optional<T>> {
  using type = T;
};

// The update must mirror the record member for member: same keys in the same
// order, each an optional of the stored member's value type. The merge and
// the key lookup below rely on it.
template <size_t... I>
constexpr bool update_mirrors_preferences(std::index_sequence<I...>) {
  return ((std::get<I>(kPreferencesDesc.fields).key == std::get<I>(kUpdateDesc.fields).key &&
           std::is_same_v<std::optional<typename without_optional<
                              typename std::tuple_element_t<I, decltype(kPreferencesDesc.fields)>::value_type>::type>,
                          typename std::tuple_element_t<I, decltype(kUpdateDesc.fields)>::value_type>) &&
          ...);
}
// The size check is needed as well: the mirror check walks only the record's indices and would
// miss extra members at the update's end.
static_assert(decltype(kPreferencesDesc)::size == decltype(kUpdateDesc)::size);
static_assert(update_mirrors_preferences(std::make_index_sequence<decltype(kPreferencesDesc)::size>{}));

}  // namespace

Preferences default_preferences() { return Preferences{}; }

// Except for the theme, these texts repeat the member initialisers in Preferences, so change both
// together.
std::string default_theme() { return "auto"; }
std::string default_font_family() { return "inter"; }
std::string default_post_proposal_display() { return "all_modified"; }
std::string default_diff_mode() { return "inline"; }
std::string default_diff_color_scheme() { return "default"; }
std::string default_distill_folder() { return "_velna/distillations/"; }
std::string default_link_auto_update() { return "auto_scan"; }

std::string serialize_preferences_compact(const Preferences& prefs) { return json::to_compact(prefs); }
std::string serialize_preferences_pretty(const Preferences& prefs) { return json::to_pretty(prefs); }

Result<Preferences> deserialize_preferences(std::string_view text) {
  return json::from_text<Preferences>(text);
}

std::optional<std::size_t> match_preferences_field(std::string_view key) {
  const int index = json::field_index(kPreferencesDesc, key);
  // A negative index means no such key and must be caught before the cast, which would turn it
  // into a huge position.
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

Result<PreferencesUpdate> preferences_update_from_value(const json::Value& v) {
  return json::from_value<PreferencesUpdate>(v);
}

void apply_preferences_update(Preferences& stored, PreferencesUpdate&& update) {
  json::for_each_field(kPreferencesDesc.fields, [&](auto i, const auto& target) {
    // The index is part of i's type, so std::get can pick the update's member at compile time.
    auto& incoming = update.*(std::get<decltype(i)::value>(kUpdateDesc.fields).ptr);
    // An optional stored member receives the inner value, so an update can set last_project_path
    // but not reset it to none. The update's values are moved from and should not be read
    // afterwards.
    if (incoming) stored.*(target.ptr) = std::move(*incoming);
  });
}

}  // namespace velna
