#pragma once
// Records of the project's link graph: the index stored in graph_index.json,
// its per-file entries, links, headings, backlinks and broken links, the link
// rewrites offered after a rename, and the graph context of one file.
//
// Line numbers are 0-based. Every `line` and `level` reads with messages that
// name the type "usize", as stored indexes have always described them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

enum class LinkType { WikiLink, ImageRef, MarkdownLink };

struct OutgoingLink {
  std::string target;
  std::string display_text;
  std::optional<std::string> anchor;  // the part after "#"
  std::uint64_t line = 0;
  std::string context;  // the text of the link's line
  LinkType link_type = LinkType::WikiLink;
};

struct GraphHeading {
  std::string text;
  std::uint64_t level = 0;  // the number of "#" marks
  std::uint64_t line = 0;
};

// One link pointing at a file, kept under the linked file's key.
struct BacklinkEntry {
  std::string source;
  std::string display_text;
  std::string context;
  std::uint64_t line = 0;
};

// A link that resolves to nothing; `target` is "#anchor" for a same-file
// anchor that matches no heading.
struct BrokenLink {
  std::string source;
  std::string target;
  std::uint64_t line = 0;
  LinkType link_type = LinkType::WikiLink;
};

struct FileGraphEntry {
  std::string file_type;    // a file kind name: "markdown", "text", "pdf", ...
  std::vector<std::string> tags;
  std::string tags_source;  // "inline", "none" or "external"
  std::vector<OutgoingLink> outgoing_links;
  std::vector<GraphHeading> headings;
  std::string content_hash;  // empty for files whose text is not parsed
};

using GraphFilesMap = std::map<std::string, FileGraphEntry>;
using BacklinksMap = std::map<std::string, std::vector<BacklinkEntry>>;
using TagsIndexMap = std::map<std::string, std::vector<std::string>>;

// The link graph of a project, keyed by project-relative file key.
struct GraphIndex {
  std::uint32_t version = 0;
  std::string updated_at;  // UTC clock text ending in "+00:00"; empty when never changed
  GraphFilesMap files;
  BacklinksMap backlinks;
  TagsIndexMap tags_index;
  std::vector<BrokenLink> broken_links;
};

// One rewrite of one link after a file was renamed or moved.
struct LinkReplacement {
  std::string file_path;
  std::uint64_t line = 0;
  std::string old_link_text;
  std::string new_link_text;
  LinkType link_type = LinkType::WikiLink;
};

// The graph context of one file. The outgoing links are named `links` here.
struct FileGraphContext {
  std::vector<std::string> tags;
  std::vector<OutgoingLink> links;
  std::vector<BacklinkEntry> backlinks;
  std::vector<GraphHeading> headings;
  std::vector<BrokenLink> broken_links;
};

constexpr auto json_desc(json::Type<LinkType>) {
  return json::enumeration<LinkType>("LinkType", {{LinkType::WikiLink, "wiki_link"},
                                                  {LinkType::ImageRef, "image_ref"},
                                                  {LinkType::MarkdownLink, "markdown_link"}});
}

constexpr auto json_desc(json::Type<OutgoingLink>) {
  using json::field;
  return json::record<OutgoingLink>(
      "OutgoingLink", field("target", &OutgoingLink::target),
      field("display_text", &OutgoingLink::display_text), field("anchor", &OutgoingLink::anchor),
      field("line", &OutgoingLink::line).named_number("usize"),
      field("context", &OutgoingLink::context).or_default([] { return std::string(); }),
      field("link_type", &OutgoingLink::link_type).or_default([] { return LinkType::WikiLink; }));
}

constexpr auto json_desc(json::Type<GraphHeading>) {
  using json::field;
  return json::record<GraphHeading>("GraphHeading", field("text", &GraphHeading::text),
                                    field("level", &GraphHeading::level).named_number("usize"),
                                    field("line", &GraphHeading::line).named_number("usize"));
}

constexpr auto json_desc(json::Type<BacklinkEntry>) {
  using json::field;
  return json::record<BacklinkEntry>("BacklinkEntry", field("source", &BacklinkEntry::source),
                                     field("display_text", &BacklinkEntry::display_text),
                                     field("context", &BacklinkEntry::context),
                                     field("line", &BacklinkEntry::line).named_number("usize"));
}

constexpr auto json_desc(json::Type<BrokenLink>) {
  using json::field;
  return json::record<BrokenLink>(
      "BrokenLink", field("source", &BrokenLink::source), field("target", &BrokenLink::target),
      field("line", &BrokenLink::line).named_number("usize"),
      field("link_type", &BrokenLink::link_type).or_default([] { return LinkType::WikiLink; }));
}

constexpr auto json_desc(json::Type<FileGraphEntry>) {
  using json::field;
  return json::record<FileGraphEntry>(
      "FileGraphEntry", field("file_type", &FileGraphEntry::file_type), field("tags", &FileGraphEntry::tags),
      field("tags_source", &FileGraphEntry::tags_source),
      field("outgoing_links", &FileGraphEntry::outgoing_links), field("headings", &FileGraphEntry::headings),
      field("content_hash", &FileGraphEntry::content_hash));
}

constexpr auto json_desc(json::Type<GraphIndex>) {
  using json::field;
  return json::record<GraphIndex>(
      "GraphIndex", field("version", &GraphIndex::version), field("updated_at", &GraphIndex::updated_at),
      field("files", &GraphIndex::files), field("backlinks", &GraphIndex::backlinks),
      field("tags_index", &GraphIndex::tags_index), field("broken_links", &GraphIndex::broken_links));
}

constexpr auto json_desc(json::Type<LinkReplacement>) {
  using json::field;
  return json::record<LinkReplacement>(
      "LinkReplacement", field("file_path", &LinkReplacement::file_path),
      field("line", &LinkReplacement::line).named_number("usize"),
      field("old_link_text", &LinkReplacement::old_link_text),
      field("new_link_text", &LinkReplacement::new_link_text),
      field("link_type", &LinkReplacement::link_type).or_default([] { return LinkType::WikiLink; }));
}

constexpr auto json_desc(json::Type<FileGraphContext>) {
  using json::field;
  return json::record<FileGraphContext>(
      "FileGraphContext", field("tags", &FileGraphContext::tags), field("links", &FileGraphContext::links),
      field("backlinks", &FileGraphContext::backlinks), field("headings", &FileGraphContext::headings),
      field("broken_links", &FileGraphContext::broken_links));
}

// ---------------------------------------------------------------- graph_index.json

std::string serialize_graph_index_pretty(const GraphIndex& index);
Result<GraphIndex> deserialize_graph_index(std::string_view text);

// A deep copy, for answering with the shared in-memory index.
GraphIndex clone_graph_index(const GraphIndex& index);

// ---------------------------------------------------------------- members and elements read from text

Result<FileGraphEntry> deserialize_file_graph_entry(std::string_view text);
Result<OutgoingLink> deserialize_outgoing_link(std::string_view text);
Result<GraphHeading> deserialize_graph_heading(std::string_view text);
Result<BacklinkEntry> deserialize_backlink_entry(std::string_view text);
Result<BrokenLink> deserialize_broken_link(std::string_view text);
Result<LinkType> deserialize_link_type(std::string_view text);
Result<GraphFilesMap> deserialize_graph_files_map(std::string_view text);
Result<BacklinksMap> deserialize_backlinks_map(std::string_view text);
Result<TagsIndexMap> deserialize_tags_index_map(std::string_view text);
Result<std::vector<std::string>> deserialize_string_list(std::string_view text);
Result<std::vector<OutgoingLink>> deserialize_outgoing_link_list(std::string_view text);
Result<std::vector<GraphHeading>> deserialize_graph_heading_list(std::string_view text);
Result<std::vector<BrokenLink>> deserialize_broken_link_list(std::string_view text);

// ---------------------------------------------------------------- command arguments

Result<LinkReplacement> link_replacement_from_value(const json::Value& value);
Result<LinkType> link_type_from_value(const json::Value& value);

// ---------------------------------------------------------------- replies and elements written

std::string serialize_link_type(LinkType type);  // the quoted JSON name
std::string serialize_outgoing_link(const OutgoingLink& link);
std::string serialize_outgoing_link_pretty(const OutgoingLink& link);
std::string serialize_graph_heading(const GraphHeading& heading);
std::string serialize_graph_heading_pretty(const GraphHeading& heading);
std::string serialize_graph_index(const GraphIndex& index);
std::string serialize_file_graph_context(const FileGraphContext& context);
std::string serialize_backlink_entries(const std::vector<BacklinkEntry>& backlinks);
std::string serialize_link_replacement(const LinkReplacement& replacement);
std::string serialize_link_replacements(const std::vector<LinkReplacement>& replacements);

}  // namespace velna
