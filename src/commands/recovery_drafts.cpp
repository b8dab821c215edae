// The recovery drafts of notes whose unsaved text was kept as Velna ended,
// and the texts a person kept aside before a step replaced their note.
#include "commands/recovery_drafts.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/flush_group.hpp"
#include "records/json/datetime.hpp"
#include "records/json/value_reader.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

constexpr std::string_view kDraftFolder = "recovery";

// A draft's path is a note's: the checks of readers, and never Velna's own files.
Status check_note_path(const std::string& path) {
  if (path.empty()) return fail("Invalid path");
  if (auto st = check_relative_path(path); !st) return st;
  if (names_app_file(path)) return fail(std::string(kAppFilesRefused));
  return {};
}

std::optional<RecoveryDraft> draft_from(const json::Value& v, const std::string& path) {
  if (!v.is_object()) return std::nullopt;
  const auto p = v.find("path"), t = v.find("text"), s = v.find("saved_at");
  if (p == v.end() || t == v.end() || s == v.end() || !p->is_string() || !t->is_string() || !s->is_string()) {
    return std::nullopt;
  }
  // A record of another note (a name clash, a file put there by hand) is no draft of this one.
  if (p->get_ref<const std::string&>() != path) return std::nullopt;
  if (!parse_rfc3339(s->get_ref<const std::string&>())) return std::nullopt;
  return RecoveryDraft{path, t->get<std::string>(), s->get<std::string>()};
}

// Compact JSON; a text that is not UTF-8 never gets here (it came as JSON).
std::string compact(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

std::string recovery_draft_rel(const std::string& path) {
  return data_path(fmt::format("{}/{}.json", kDraftFolder, sha256_hex(path)));
}

Status keep_recovery_draft(AppState& state, const std::string& path, const std::string& text) {
  if (auto st = check_note_path(path); !st) return st;
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_for_store(*root);
  if (!dir) return fail(fmt::format("Failed to keep unsaved text: {}", dir.error()));
  if (auto st = ensure_project_data_dir(*dir); !st) return fail(fmt::format("Failed to keep unsaved text: {}", st.error()));
  if (auto made = make_folders(*dir, data_path(kDraftFolder), Links::None); !made) {
    return fail(fmt::format("Failed to keep unsaved text: {}", made.error()));
  }
  json::Value record = json::Value::object();
  record["path"] = path;
  record["text"] = text;
  record["saved_at"] = format_datetime_z(utc_now());
  // The draft is flushed before its rename, and its folder after (both by
  // write_atomic), so that the draft is on disk when the window ends on the
  // answer.
  if (auto st = write_atomic(*dir, recovery_draft_rel(path), compact(record)); !st) {
    return fail(fmt::format("Failed to keep unsaved text: {}", st.error()));
  }
  return {};
}

Result<std::optional<RecoveryDraft>> get_recovery_draft(AppState& state, const std::string& path) {
  if (auto st = check_note_path(path); !st) return st.failure();
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return std::optional<RecoveryDraft>{};
  auto text = read_whole(*dir, recovery_draft_rel(path), Links::None);
  if (!text || !is_valid_utf8(*text)) return std::optional<RecoveryDraft>{};
  auto value = json::parse_value(*text);
  if (!value) return std::optional<RecoveryDraft>{};
  return draft_from(*value, path);
}

Result<std::vector<KeptDraft>> list_recovery_drafts(AppState& state, const std::optional<std::string>& project) {
  std::filesystem::path root;
  if (project) {
    if (project->empty() || project->front() != '/') return fail("Invalid path");
    root = *project;
  } else {
    auto open = project_root(state);
    if (!open) return open.failure();
    root = *open;
  }
  std::vector<KeptDraft> out;
  auto dir = open_project_dir(root);
  if (!dir) return out;
  auto entries = list_folder(*dir, data_path(kDraftFolder), Links::None);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    if (entry.type != DT_REG || !entry.name.ends_with(".json")) continue;
    auto text = read_whole(*dir, data_path(fmt::format("{}/{}", kDraftFolder, entry.name)), Links::None);
    if (!text || !is_valid_utf8(*text)) continue;
    auto value = json::parse_value(*text);
    if (!value || !value->is_object()) continue;
    const auto p = value->find("path");
    if (p == value->end() || !p->is_string()) continue;
    const std::string& path = p->get_ref<const std::string&>();
    // The file's name is the hash of the note's path: a record under another name is no draft.
    if (!check_note_path(path) || recovery_draft_rel(path) != data_path(fmt::format("{}/{}", kDraftFolder, entry.name))) {
      continue;
    }
    if (auto draft = draft_from(*value, path)) out.push_back(KeptDraft{draft->path, draft->saved_at});
  }
  std::sort(out.begin(), out.end(), [](const KeptDraft& a, const KeptDraft& b) { return a.path < b.path; });
  return out;
}

Status discard_recovery_draft(AppState& state, const std::string& path) {
  if (auto st = check_note_path(path); !st) return st;
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return {};
  auto folder = open_parent(*dir, recovery_draft_rel(path), Links::None);
  if (!folder) {
    if (folder.error_code() == ENOENT) return {};  // no recovery folder: no draft
    return fail(fmt::format("Failed to discard unsaved text: {}", folder.error()));
  }
  if (::unlinkat(folder->dir.fd, folder->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("Failed to discard unsaved text: {}", os_error_text(errno)));
  }
  // The removal is durable before the answer: a draft the person threw away
  // must not be offered again after a power cut.
  FlushGroup removed;
  removed.add_folder(folder->dir.fd);
  if (auto st = flush_all(removed); !st) return fail(fmt::format("Failed to discard unsaved text: {}", st.error()));
  return {};
}

// Texts kept aside are a list beside the note's draft: each "keep my text as
// a draft" before a step adds one, so that a second one never replaces the
// first, and typing in the note afterwards (its draft) never replaces either.
std::string aside_drafts_rel(const std::string& path) {
  return data_path(fmt::format("{}/{}.aside.json", kDraftFolder, sha256_hex(path)));
}

namespace {

// The read and the write of a note's list are one step for every caller of
// this process (the page's lanes and a script).
std::mutex aside_lock;

// The list as stored, or empty when there is none or it is no list of this note. Expects aside_lock.
std::vector<RecoveryDraft> read_aside(const ProjectDir& dir, const std::string& path) {
  std::vector<RecoveryDraft> out;
  auto text = read_whole(dir, aside_drafts_rel(path), Links::None);
  if (!text || !is_valid_utf8(*text)) return out;
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return out;
  const auto p = value->find("path"), texts = value->find("texts");
  if (p == value->end() || !p->is_string() || p->get_ref<const std::string&>() != path) return out;
  if (texts == value->end() || !texts->is_array()) return out;
  for (const auto& entry : *texts) {
    if (auto d = draft_from(entry, path)) out.push_back(std::move(*d));
  }
  return out;
}

// Expects aside_lock.
Status write_aside(const ProjectDir& dir, const std::string& path, const std::vector<RecoveryDraft>& texts) {
  if (texts.empty()) {
    auto folder = open_parent(dir, aside_drafts_rel(path), Links::None);
    if (!folder) return folder.error_code() == ENOENT ? Status{} : fail(folder.error());
    if (::unlinkat(folder->dir.fd, folder->name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    FlushGroup removed;
    removed.add_folder(folder->dir.fd);
    return flush_all(removed);
  }
  json::Value record = json::Value::object();
  record["path"] = path;
  json::Value list = json::Value::array();
  for (const auto& d : texts) {
    json::Value v = json::Value::object();
    v["path"] = path;
    v["text"] = d.text;
    v["saved_at"] = d.saved_at;
    list.push_back(std::move(v));
  }
  record["texts"] = std::move(list);
  return write_atomic(dir, aside_drafts_rel(path), compact(record));
}

}  // namespace

Status keep_aside_draft(AppState& state, const std::string& path, const std::string& text) {
  if (auto st = check_note_path(path); !st) return st;
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_for_store(*root);
  if (!dir) return fail(fmt::format("Failed to keep unsaved text: {}", dir.error()));
  if (auto st = ensure_project_data_dir(*dir); !st) return fail(fmt::format("Failed to keep unsaved text: {}", st.error()));
  if (auto made = make_folders(*dir, data_path(kDraftFolder), Links::None); !made) {
    return fail(fmt::format("Failed to keep unsaved text: {}", made.error()));
  }
  std::lock_guard lock(aside_lock);
  auto texts = read_aside(*dir, path);
  // The same text kept twice is kept once.
  if (std::any_of(texts.begin(), texts.end(), [&](const RecoveryDraft& d) { return d.text == text; })) return {};
  texts.push_back(RecoveryDraft{path, text, format_datetime_z(utc_now())});
  if (auto st = write_aside(*dir, path, texts); !st) return fail(fmt::format("Failed to keep unsaved text: {}", st.error()));
  return {};
}

Result<std::vector<RecoveryDraft>> get_aside_drafts(AppState& state, const std::string& path) {
  if (auto st = check_note_path(path); !st) return st.failure();
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return std::vector<RecoveryDraft>{};
  std::lock_guard lock(aside_lock);
  return read_aside(*dir, path);
}

Status discard_aside_draft(AppState& state, const std::string& path, const std::string& saved_at, const std::string& text) {
  if (auto st = check_note_path(path); !st) return st;
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return {};
  std::lock_guard lock(aside_lock);
  auto texts = read_aside(*dir, path);
  // Only the very text the person saw goes, told by its time and its words.
  std::erase_if(texts, [&](const RecoveryDraft& d) { return d.saved_at == saved_at && d.text == text; });
  if (auto st = write_aside(*dir, path, texts); !st) return fail(fmt::format("Failed to discard unsaved text: {}", st.error()));
  return {};
}

namespace {

void cmd_keep_recovery_draft(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](const std::string& path, const std::string& text) { return keep_recovery_draft(h.state, path, text); },
      arg::string("path"), arg::string("text"));
}
void cmd_get_recovery_draft(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& path) -> Result<JsonText> {
        auto draft = get_recovery_draft(h.state, path);
        if (!draft) return draft.failure();
        if (!*draft) return JsonText{"null"};
        json::Value v = json::Value::object();
        v["path"] = (*draft)->path;
        v["text"] = (*draft)->text;
        v["saved_at"] = (*draft)->saved_at;
        return JsonText{compact(v)};
      },
      arg::string("path"));
}
// A list of drafts as the page reads it: each one's time and the member
// `name` says.
template <typename Drafts, typename Member>
JsonText listed(const Drafts& drafts, const char* name, Member member) {
  json::Value list = json::Value::array();
  for (const auto& d : drafts) {
    json::Value v = json::Value::object();
    v[name] = member(d);
    v["saved_at"] = d.saved_at;
    list.push_back(std::move(v));
  }
  return JsonText{compact(list)};
}
void cmd_list_recovery_drafts(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::optional<std::string>& project) -> Result<JsonText> {
        auto drafts = list_recovery_drafts(h.state, project);
        if (!drafts) return drafts.failure();
        return listed(*drafts, "path", [](const auto& d) { return d.path; });
      },
      arg::optional_string("project"));
}
void cmd_discard_recovery_draft(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return discard_recovery_draft(h.state, path); }, arg::string("path"));
}
void cmd_keep_aside_draft(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](const std::string& path, const std::string& text) { return keep_aside_draft(h.state, path, text); },
      arg::string("path"), arg::string("text"));
}
void cmd_get_aside_drafts(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& path) -> Result<JsonText> {
        auto texts = get_aside_drafts(h.state, path);
        if (!texts) return texts.failure();
        return listed(*texts, "text", [](const auto& d) { return d.text; });
      },
      arg::string("path"));
}
void cmd_discard_aside_draft(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& path, const std::string& saved_at, const std::string& text) {
        return discard_aside_draft(h.state, path, saved_at, text);
      },
      arg::string("path"), arg::string("savedAt"), arg::string("text"));
}

}  // namespace

void register_recovery_draft_commands(CommandTable& t) {
  t.add("keep_recovery_draft", cmd_keep_recovery_draft);
  t.add("get_recovery_draft", cmd_get_recovery_draft);
  t.add("discard_recovery_draft", cmd_discard_recovery_draft);
  t.add("list_recovery_drafts", cmd_list_recovery_drafts);
  t.add("keep_aside_draft", cmd_keep_aside_draft);
  t.add("get_aside_drafts", cmd_get_aside_drafts);
  t.add("discard_aside_draft", cmd_discard_aside_draft);
}

}  // namespace velna
