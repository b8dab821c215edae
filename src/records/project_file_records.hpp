#pragma once
// Replies of the project-file commands and the storage checks: listings,
// text search, import, first-open initialisation, the storage-location check
// and the nested-project scan, written as compact JSON; and the edits a save
// of the page sends, read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoding/utf16_edits.hpp"
#include "records/checkpoint_records.hpp"
#include "records/json/codec.hpp"

namespace velna {

// One entry of a folder's flat listing.
struct FileEntry {
  std::string path;  // relative to the project root
  std::string name;
  bool is_directory = false;
};

// One node of the nested listing. A file has no children (an empty list), a
// listed folder has its entries, a folder at the depth limit has none (null).
struct FileTreeNode {
  std::string path;
  std::string name;
  bool is_directory = false;
  bool is_editable = false;
  bool is_viewable = false;
  std::optional<std::vector<FileTreeNode>> children;
};

// One match of the text search: on the file name ("name", no line members)
// or inside the text ("content").
struct SearchResult {
  std::string file_path;
  std::string file_name;
  std::string match_type;  // "name" or "content"
  std::optional<std::uint32_t> line_number;
  std::optional<std::string> context_before;
  std::optional<std::string> context_line;
  std::optional<std::string> context_after;
};

struct SearchResponse {
  std::vector<SearchResult> results;
  std::uint32_t total_matches = 0;
  bool truncated = false;
  std::string search_id;  // the request's searchId, repeated
  std::map<std::string, std::uint32_t> file_match_counts;
};

// Where a continued search starts: after this file's result on this line
// (0 stands for the file's name, which comes before its lines).
struct SearchCursor {
  std::string file_path;
  std::uint32_t line = 0;
};

// A search continued past the first answer's 500 results (a command of our
// own): the whole project counted, and the results after a given one.
struct SearchMoreResponse {
  std::vector<SearchResult> results;
  bool has_more = false;
  std::uint32_t matching_lines = 0;  // in every file, however many are listed
  std::uint32_t matching_files = 0;  // files with a matching line
  std::uint32_t name_matches = 0;    // files whose name matched
  std::string search_id;
  std::map<std::string, std::uint32_t> file_match_counts;  // the files of `results`
};

struct ImportedFile {
  std::string source;
  std::string dest;
};

struct ImportIssue {
  std::string path;
  std::string reason;
};

struct ImportResult {
  std::vector<ImportedFile> copied;
  std::vector<ImportIssue> skipped;
  std::vector<ImportIssue> errors;
};

// The reply of the first-open initialisation; the checkpoint summary keeps
// its own writer's rules.
struct InitResult {
  std::optional<Checkpoint> checkpoint;
  std::optional<std::string> welcome_file_path;
};

// Written with the variant names as they are, in mixed case.
enum class CloudProvider { None, ICloud, Dropbox, GoogleDrive, OneDrive };

struct StorageInfo {
  CloudProvider cloud_provider = CloudProvider::None;
  bool is_network_drive = false;
};

// What made a folder count as a project.
enum class NestedProjectMarker { VelnaDir, ProposalsFile, Both };

struct NestedProject {
  std::string path;
  NestedProjectMarker marker_type = NestedProjectMarker::VelnaDir;
};

struct NestedProjectScan {
  std::vector<NestedProject> found_projects;
  bool scan_stopped_early = false;
};

constexpr auto json_desc(json::Type<TextEdit>) {
  using json::field;
  return json::record<TextEdit>("TextEdit", field("from", &TextEdit::from), field("to", &TextEdit::to),
                                field("insert", &TextEdit::insert));
}

constexpr auto json_desc(json::Type<FileEntry>) {
  using json::field;
  return json::record<FileEntry>("FileEntry", field("path", &FileEntry::path), field("name", &FileEntry::name),
                                 field("is_directory", &FileEntry::is_directory));
}

constexpr auto json_desc(json::Type<FileTreeNode>) {
  using json::field;
  return json::record<FileTreeNode>(
      "FileTreeNode", field("path", &FileTreeNode::path), field("name", &FileTreeNode::name),
      field("is_directory", &FileTreeNode::is_directory), field("is_editable", &FileTreeNode::is_editable),
      field("is_viewable", &FileTreeNode::is_viewable), field("children", &FileTreeNode::children));
}

constexpr auto json_desc(json::Type<SearchResult>) {
  using json::field;
  return json::record<SearchResult>(
      "SearchResult", field("file_path", &SearchResult::file_path), field("file_name", &SearchResult::file_name),
      field("match_type", &SearchResult::match_type), field("line_number", &SearchResult::line_number),
      field("context_before", &SearchResult::context_before), field("context_line", &SearchResult::context_line),
      field("context_after", &SearchResult::context_after));
}

constexpr auto json_desc(json::Type<SearchResponse>) {
  using json::field;
  return json::record<SearchResponse>(
      "SearchResponse", field("results", &SearchResponse::results),
      field("total_matches", &SearchResponse::total_matches), field("truncated", &SearchResponse::truncated),
      field("search_id", &SearchResponse::search_id),
      field("file_match_counts", &SearchResponse::file_match_counts));
}

constexpr auto json_desc(json::Type<SearchMoreResponse>) {
  using json::field;
  return json::record<SearchMoreResponse>(
      "SearchMoreResponse", field("results", &SearchMoreResponse::results),
      field("has_more", &SearchMoreResponse::has_more), field("matching_lines", &SearchMoreResponse::matching_lines),
      field("matching_files", &SearchMoreResponse::matching_files),
      field("name_matches", &SearchMoreResponse::name_matches), field("search_id", &SearchMoreResponse::search_id),
      field("file_match_counts", &SearchMoreResponse::file_match_counts));
}

constexpr auto json_desc(json::Type<ImportedFile>) {
  using json::field;
  return json::record<ImportedFile>("ImportedFile", field("source", &ImportedFile::source),
                                    field("dest", &ImportedFile::dest));
}

constexpr auto json_desc(json::Type<ImportIssue>) {
  using json::field;
  return json::record<ImportIssue>("ImportIssue", field("path", &ImportIssue::path),
                                   field("reason", &ImportIssue::reason));
}

constexpr auto json_desc(json::Type<ImportResult>) {
  using json::field;
  return json::record<ImportResult>("ImportResult", field("copied", &ImportResult::copied),
                                    field("skipped", &ImportResult::skipped), field("errors", &ImportResult::errors));
}

constexpr auto json_desc(json::Type<InitResult>) {
  using json::field;
  return json::record<InitResult>("InitResult", field("checkpoint", &InitResult::checkpoint),
                                  field("welcome_file_path", &InitResult::welcome_file_path));
}

constexpr auto json_desc(json::Type<CloudProvider>) {
  return json::enumeration<CloudProvider>("CloudProvider", {{CloudProvider::None, "None"},
                                                            {CloudProvider::ICloud, "ICloud"},
                                                            {CloudProvider::Dropbox, "Dropbox"},
                                                            {CloudProvider::GoogleDrive, "GoogleDrive"},
                                                            {CloudProvider::OneDrive, "OneDrive"}});
}

constexpr auto json_desc(json::Type<StorageInfo>) {
  using json::field;
  return json::record<StorageInfo>("StorageInfo", field("cloud_provider", &StorageInfo::cloud_provider),
                                   field("is_network_drive", &StorageInfo::is_network_drive));
}

constexpr auto json_desc(json::Type<NestedProjectMarker>) {
  return json::enumeration<NestedProjectMarker>("NestedProjectMarker",
                                                {{NestedProjectMarker::VelnaDir, "velna_dir"},
                                                 {NestedProjectMarker::ProposalsFile, "proposals_file"},
                                                 {NestedProjectMarker::Both, "both"}});
}

constexpr auto json_desc(json::Type<NestedProject>) {
  using json::field;
  return json::record<NestedProject>("NestedProject", field("path", &NestedProject::path),
                                     field("marker_type", &NestedProject::marker_type));
}

constexpr auto json_desc(json::Type<NestedProjectScan>) {
  using json::field;
  return json::record<NestedProjectScan>("NestedProjectScan",
                                         field("found_projects", &NestedProjectScan::found_projects),
                                         field("scan_stopped_early", &NestedProjectScan::scan_stopped_early));
}

}  // namespace velna
