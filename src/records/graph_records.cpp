/*
 * Reads and writes the link graph and its parts as JSON. The whole index has its own path: a
 * dedicated writer that is given a worker count, and a fast reader with the generic codec behind
 * it. The smaller records and lists go straight through the generic codec. The two read_json
 * overloads let that codec fill SharedText members, from raw text or from an already parsed value.
 */
#include "records/graph_records.hpp"

#include "records/graph_records_text.hpp"
#include "support/parallel_for.hpp"

namespace velna {

// Reads into a plain string first and builds the shared text from the finished result, so a failed
// read leaves the output as it was. The qualified call picks the codec's own string reader.
bool read_json(json::TextReader& r, SharedText& out) {
  std::string text;
  if (!json::read_json(r, text)) return false;
  out = SharedText(text);
  return true;
}

// The same for a value that is already parsed; the two must accept the same input, or a record
// would read differently by route.
bool read_json(json::ValueReader& c, const json::Value& v, SharedText& out) {
  std::string text;
  if (!json::read_json(c, v, text)) return false;
  out = SharedText(text);
  return true;
}

// The flag true selects the pretty layout; serialize_graph_index passes false to the same writer,
// so a change to that writer affects both forms.
std::string serialize_graph_index_pretty(const GraphIndex& index) {
  return graph_index_text(index, true, worker_threads(8));
}

// Tries the fast reader first. When it yields nothing, the generic codec reads the text again from
// the start and its result, value or error, is the answer. The fast reader giving up is therefore
// no error in itself, but whatever it does accept is returned without a second check.
Result<GraphIndex> deserialize_graph_index(std::string_view text) {
  if (auto fast = read_graph_index_fast(text)) return std::move(*fast);
  auto read = json::from_text<GraphIndex>(text);
  // Needed on this path only after a successful read, since a failed Result holds no index to work
  // on. It changes the index in place before it is returned.
  if (read) share_graph_texts(*read);
  return read;
}

// Copies through the by-value return; the named function makes a copy of a whole index visible at
// the call.
GraphIndex clone_graph_index(const GraphIndex& index) { return index; }

Result<FileGraphEntry> deserialize_file_graph_entry(std::string_view text) {
  return json::from_text<FileGraphEntry>(text);
}
Result<OutgoingLink> deserialize_outgoing_link(std::string_view text) { return json::from_text<OutgoingLink>(text); }
Result<GraphHeading> deserialize_graph_heading(std::string_view text) { return json::from_text<GraphHeading>(text); }
Result<BacklinkEntry> deserialize_backlink_entry(std::string_view text) {
  return json::from_text<BacklinkEntry>(text);
}
Result<BrokenLink> deserialize_broken_link(std::string_view text) { return json::from_text<BrokenLink>(text); }
Result<LinkType> deserialize_link_type(std::string_view text) { return json::from_text<LinkType>(text); }
Result<GraphFilesMap> deserialize_graph_files_map(std::string_view text) {
  return json::from_text<GraphFilesMap>(text);
}
Result<BacklinksMap> deserialize_backlinks_map(std::string_view text) { return json::from_text<BacklinksMap>(text); }
Result<TagsIndexMap> deserialize_tags_index_map(std::string_view text) { return json::from_text<TagsIndexMap>(text); }
Result<std::vector<std::string>> deserialize_string_list(std::string_view text) {
  return json::from_text<std::vector<std::string>>(text);
}
Result<std::vector<OutgoingLink>> deserialize_outgoing_link_list(std::string_view text) {
  return json::from_text<std::vector<OutgoingLink>>(text);
}
Result<std::vector<GraphHeading>> deserialize_graph_heading_list(std::string_view text) {
  return json::from_text<std::vector<GraphHeading>>(text);
}
Result<std::vector<BrokenLink>> deserialize_broken_link_list(std::string_view text) {
  return json::from_text<std::vector<BrokenLink>>(text);
}

// For a value that is part of JSON parsed earlier: it skips the text parse, but a wrong shape
// still comes back as a failure.
Result<LinkReplacement> link_replacement_from_value(const json::Value& value) {
  return json::from_value<LinkReplacement>(value);
}
Result<LinkType> link_type_from_value(const json::Value& value) { return json::from_value<LinkType>(value); }

std::string serialize_link_type(LinkType type) { return json::to_compact(type); }
std::string serialize_outgoing_link(const OutgoingLink& link) { return json::to_compact(link); }
std::string serialize_outgoing_link_pretty(const OutgoingLink& link) { return json::to_pretty(link); }
std::string serialize_graph_heading(const GraphHeading& heading) { return json::to_compact(heading); }
std::string serialize_graph_heading_pretty(const GraphHeading& heading) { return json::to_pretty(heading); }
// Takes the index writer and not json::to_compact, unlike the serializers around it.
std::string serialize_graph_index(const GraphIndex& index) { return graph_index_text(index, false, worker_threads(8)); }
std::string serialize_file_graph_context(const FileGraphContext& context) { return json::to_compact(context); }
std::string serialize_backlink_entries(const std::vector<BacklinkEntry>& backlinks) {
  return json::to_compact(backlinks);
}
std::string serialize_link_replacement(const LinkReplacement& replacement) {
  return json::to_compact(replacement);
}
std::string serialize_link_replacements(const std::vector<LinkReplacement>& replacements) {
  return json::to_compact(replacements);
}

}  // namespace velna
