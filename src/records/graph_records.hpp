#pragma once
// Records of the project's link graph: the index stored in graph_index.json,
// its per-file entries, links, headings, backlinks and broken links, the link
// rewrites offered after a rename, and the graph context of one file.
//
// Texts are SharedText: a file key, a link target or a line's context that
// several records repeat is held once (a backlink shares its context and
// display text with the link it stands for, its source with the file key).
// Maps are ordered by key and take any text form as a lookup key.
//
// Line numbers are 0-based. Every `line` and `level` reads with messages that
// name the type "usize", as stored indexes have always described them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "support/result.hpp"
#include "support/shared_text.hpp"

namespace velna {

enum class LinkType { WikiLink, ImageRef, MarkdownLink };

struct OutgoingLink {
  SharedText target;
  SharedText display_text;
  std::optional<SharedText> anchor;  // the part after "#"
  std::uint64_t line = 0;
  SharedText context;  // the text of the link's line
  LinkType link_type = LinkType::WikiLink;
};

struct GraphHeading {
  SharedText text;
  std::uint64_t level = 0;  // the number of "#" marks
  std::uint64_t line = 0;
};

// One link pointing at a file, kept under the linked file's key.
struct BacklinkEntry {
  SharedText source;
  SharedText display_text;
  SharedText context;
  std::uint64_t line = 0;
};

// A link that resolves to nothing; `target` is "#anchor" for a same-file
// anchor that matches no heading.
struct BrokenLink {
  SharedText source;
  SharedText target;
  std::uint64_t line = 0;
  LinkType link_type = LinkType::WikiLink;
};

struct FileGraphEntry {
  SharedText file_type;    // a file kind name: "markdown", "text", "pdf", ...
  std::vector<SharedText> tags;
  SharedText tags_source;  // "inline", "none" or "external"
  std::vector<OutgoingLink> outgoing_links;
  std::vector<GraphHeading> headings;
  SharedText content_hash;  // empty for files whose text is not parsed
};

using GraphFilesMap = std::map<SharedText, FileGraphEntry, std::less<>>;
using BacklinksMap = std::map<SharedText, std::vector<BacklinkEntry>, std::less<>>;
using TagsIndexMap = std::map<SharedText, std::vector<SharedText>, std::less<>>;

// The link graph of a project, keyed by project-relative file key.
// Lookup tables the link resolver keeps between one-file updates (defined
// with the resolver). Never stored; a copy of the index starts without them,
// so two copies never share them.
struct LinkLookupCache;
struct LinkLookupSlot {
  std::shared_ptr<LinkLookupCache> cache;
  LinkLookupSlot() = default;
  LinkLookupSlot(const LinkLookupSlot&) {}
  LinkLookupSlot& operator=(const LinkLookupSlot&) {
    cache.reset();
    return *this;
  }
  LinkLookupSlot(LinkLookupSlot&&) noexcept = default;
  LinkLookupSlot& operator=(LinkLookupSlot&&) noexcept = default;
};

struct GraphIndex {
  std::uint32_t version = 0;
  std::string updated_at;  // UTC clock text ending in "+00:00"; empty when never changed
  GraphFilesMap files;
  BacklinksMap backlinks;
  TagsIndexMap tags_index;
  std::vector<BrokenLink> broken_links;
  LinkLookupSlot lookup;  // used under the graph lock only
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
  std::vector<SharedText> tags;
  std::vector<OutgoingLink> links;
  std::vector<BacklinkEntry> backlinks;
  std::vector<GraphHeading> headings;
  std::vector<BrokenLink> broken_links;
};

// ---------------------------------------------------------------- the codec of shared texts

inline void write_json(json::Writer& w, const SharedText& text) { w.string(text.view()); }
bool read_json(json::TextReader& r, SharedText& out);
bool read_json(json::ValueReader& c, const json::Value& v, SharedText& out);

template <class T>
void write_json(json::Writer& w, const std::map<SharedText, T, std::less<>>& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k.view());
    write_json(w, v);
  }
  w.end_object();
}

// Read through the string-keyed map reader, so that every message and rule
// (a repeated key keeps its last value) is that of every other map.
template <class T>
bool read_json(json::TextReader& r, std::map<SharedText, T, std::less<>>& out) {
  std::map<std::string, T> read;
  if (!json::read_json(r, read)) return false;
  out.clear();
  for (auto& [k, v] : read) out.emplace_hint(out.end(), k, std::move(v));
  return true;
}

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
      field("context", &OutgoingLink::context).or_default([] { return SharedText(); }),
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

// The stored text and the reply text of a whole index: written by the
// graph's own writer (graph_text.hpp), which gives the codec's exact bytes.
std::string serialize_graph_index_pretty(const GraphIndex& index);
// Reads a stored index; texts repeated across records come out shared. The
// messages of a failed read are the codec's.
Result<GraphIndex> deserialize_graph_index(std::string_view text);

// A deep copy, for answering with the shared in-memory index. The texts stay
// shared with the original.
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
