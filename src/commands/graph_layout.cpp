// The graph drawing's last layout, kept in the project's data folder.
#include "commands/graph_layout.hpp"

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "platform/project_dir.hpp"
#include "records/json/value_reader.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/documents.hpp"

namespace velna {
namespace {

// Why one entry is no place of a project file; empty when it is one.
std::string entry_fault(const std::string& path, const json::Value& at) {
  // The length bound counts bytes, not characters, and the cheap tests run before the path checks.
  // The returned reason never quotes the path, so it can go into an error message even when the
  // path is not valid UTF-8.
  if (path.empty() || path.size() > kMaxLayoutPathBytes || !is_valid_utf8(path)) return "a path that is not a note's";
  if (!check_relative_path(path) || names_app_file(path)) return "a path that is not a note's";
  // The array and size tests must stay first, since they guard the indexing and the number reads
  // after them. Integers pass as well as fractions: [3, 4.5] is accepted, while [3] and [3, null]
  // are not.
  if (!at.is_array() || at.size() != 2 || !at[0].is_number() || !at[1].is_number() ||
      !std::isfinite(at[0].get<double>()) || !std::isfinite(at[1].get<double>())) {
    return "a place that is not two numbers";
  }
  return {};
}

// Indent -1 gives compact output on one line, and the replace handler substitutes invalid UTF-8
// where the default one would throw.
std::string layout_text(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

std::string graph_layout_rel() { return data_path("graph_layout.json"); }

// One bad entry refuses the whole save, whereas get_graph_layout skips such entries. All checks on
// the input come before the root lookup, so a refused layout leaves the stored one untouched.
Status save_graph_layout(AppState& state, const json::Value& positions) {
  if (!positions.is_object()) return fail(fmt::format("{}: not an object of places", kInvalidLayout));
  if (positions.size() > kMaxLayoutPlaces) return fail(fmt::format("{}: more than {} places", kInvalidLayout, kMaxLayoutPlaces));
  for (const auto& [path, at] : positions.items()) {
    if (auto why = entry_fault(path, at); !why.empty()) return fail(fmt::format("{}: {}", kInvalidLayout, why));
  }
  json::Value record = json::Value::object();
  record["positions"] = positions;
  const std::string text = layout_text(record);
  // The bound applies to the serialised text with its "positions" wrapper, the same bytes the
  // reader measures, so a layout accepted here is not too large to load.
  if (text.size() > kMaxLayoutBytes) return fail(fmt::format("{}: too large", kInvalidLayout));
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_for_store(*root);
  if (!dir) return fail(fmt::format("Failed to keep the graph layout: {}", dir.error()));
  if (auto st = ensure_project_data_dir(*dir); !st) return fail(fmt::format("Failed to keep the graph layout: {}", st.error()));
  if (auto st = write_atomic(*dir, graph_layout_rel(), text); !st) {
    return fail(fmt::format("Failed to keep the graph layout: {}", st.error()));
  }
  return {};
}

// Only a missing root is a failure; each later problem returns whatever `places` holds, which is
// empty until the final loop.
Result<std::string> get_graph_layout(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  json::Value places = json::Value::object();
  // This moves `places` out, so it may run only once per call; each use is therefore a return.
  const auto answer = [&] {
    json::Value out = json::Value::object();
    out["positions"] = std::move(places);
    return layout_text(out);
  };
  auto dir = open_project_dir(*root);
  if (!dir) return answer();
  // A stored file past the bound is not read at all.
  auto opened = open_file(*dir, graph_layout_rel(), Links::None);
  if (!opened) return answer();
  struct stat st {};
  // The regular-file test comes before the size is relied on.
  if (::fstat(opened->fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxLayoutBytes) {
    return answer();
  }
  auto text = read_whole(*dir, graph_layout_rel(), Links::None);
  // read_whole goes by path again, not by the descriptor measured above, so the bound is tested
  // once more on the bytes actually read.
  if (!text || text->size() > kMaxLayoutBytes || !is_valid_utf8(*text)) return answer();
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return answer();
  const auto found = value->find("positions");
  if (found == value->end() || !found->is_object()) return answer();
  for (const auto& [path, at] : found->items()) {
    // The limit counts entries kept, so skipped ones do not use it up.
    if (places.size() >= kMaxLayoutPlaces) break;
    // Both numbers are rebuilt as doubles, so a stored [3, 4] comes back as [3.0, 4.0].
    if (entry_fault(path, at).empty()) places[path] = json::Value::array({at[0].get<double>(), at[1].get<double>()});
  }
  return answer();
}

namespace {

void cmd_save_graph_layout(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&]() -> Status {
    auto found = lookup_arg_value(inv, "positions");
    if (!found) return found.failure();
    // A lookup that succeeds but finds nothing is a separate case from a failed one, and must be
    // caught before the dereferences below.
    if (!*found) return fail(framed_arg_error("positions", "save_graph_layout", "missing field `positions`"));
    return save_graph_layout(h.state, ***found);
  });
}
void cmd_get_graph_layout(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&]() -> Result<JsonText> {
    auto text = get_graph_layout(h.state);
    if (!text) return text.failure();
    // The text is already serialised, so it is moved into JsonText as it stands.
    return JsonText{std::move(*text)};
  });
}

}  // namespace

void register_graph_layout_commands(CommandTable& t) {
  t.add("save_graph_layout", cmd_save_graph_layout);
  t.add("get_graph_layout", cmd_get_graph_layout);
}

}  // namespace velna
