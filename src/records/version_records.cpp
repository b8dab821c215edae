/*
 * Converts the version history records to and from JSON, mostly by forwarding to the codec. The
 * hand-written part is VersionSource, a variant stored as one object whose "type" member names the
 * alternative. Reading takes two steps: read_tagged finds the tag and keeps the rest as
 * TaggedContent, then read_source_variant builds the chosen alternative from that. Writing goes
 * through write_json, which spells tags and keys itself and must stay in step with the
 * descriptions used for reading.
 */
#include "records/version_records.hpp"

namespace velna {

namespace {

// The value of a source's "type" tag.
enum class VersionSourceTag { Human, Ai, System };

// These are the tag texts accepted on reading. write_json spells the same three by hand, so a
// changed or added tag has to be edited in both places.
constexpr auto json_desc(json::Type<VersionSourceTag>) {
  return json::enumeration<VersionSourceTag>("VersionSource", {{VersionSourceTag::Human, "human"},
                                                               {VersionSourceTag::Ai, "ai"},
                                                               {VersionSourceTag::System, "system"}});
}

// Lists only the members beside "type", because read_tagged has dealt with the tag before this
// description is used.
constexpr auto json_desc(json::Type<VersionSourceHuman>) {
  return json::variant_record<VersionSourceHuman>("VersionSource::Human",
                                                  json::field("id", &VersionSourceHuman::id),
                                                  json::field("name", &VersionSourceHuman::name));
}

// Has the same keys as the human form, so the tag alone tells the two apart.
constexpr auto json_desc(json::Type<VersionSourceAi>) {
  return json::variant_record<VersionSourceAi>("VersionSource::Ai",
                                               json::field("id", &VersionSourceAi::id),
                                               json::field("name", &VersionSourceAi::name));
}

// Second step of reading: builds one alternative from the kept content. It fills a local first and
// assigns it on success, so a failure here leaves out unchanged.
template <class Variant>
bool read_source_variant(json::TextReader& r, const json::TaggedContent& content, VersionSource& out) {
  Variant v;
  if (!json::read_tagged_variant(r, content, v, json_desc(json::Type<Variant>{}))) return false;
  out = std::move(v);
  return true;
}

}  // namespace

VersionSource clone_version_source(const VersionSource& source) { return source; }

void write_json(json::Writer& w, const VersionSource& source) {
  w.begin_object();
  w.key("type");
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Has to be if constexpr: the discarded branch is not instantiated, so id and name are
        // required of the human and AI types but not of the system type.
        if constexpr (std::is_same_v<S, VersionSourceSystem>) {
          w.string("system");
        } else {
          // Whatever is neither system nor human is written as "ai". A new alternative with an id
          // and a name would compile and get that tag, so give it a branch of its own. A human
          // source with id "u1" and name "Ana" becomes {"type":"human","id":"u1","name":"Ana"} in
          // compact form.
          w.string(std::is_same_v<S, VersionSourceHuman> ? "human" : "ai");
          w.key("id");
          w.string(s.id);
          w.key("name");
          w.string(s.name);
        }
      },
      source);
  w.end_object();
}

// The tag may stand anywhere among the members (or first in the array form);
// a system source ignores whatever else it holds.
bool read_json(json::TextReader& r, VersionSource& out) {
  // Value-initialised to Human, the first enumerator, so it means nothing until read_tagged has
  // succeeded.
  VersionSourceTag tag{};
  json::TaggedContent content;
  if (!json::read_tagged(r, "type", json_desc(json::Type<VersionSourceTag>{}),
                         "internally tagged enum VersionSource", tag, content)) {
    return false;
  }
  // Starts true because the system case has nothing left to read and cannot fail.
  bool ok = true;
  switch (tag) {
    case VersionSourceTag::Human: ok = read_source_variant<VersionSourceHuman>(r, content, out); break;
    case VersionSourceTag::Ai: ok = read_source_variant<VersionSourceAi>(r, content, out); break;
    case VersionSourceTag::System: out = VersionSourceSystem{}; break;
  }
  // Only failures of the second step get here, since a failed read_tagged has already returned.
  if (!ok) r.fix_position();
  return ok;
}

// ---------------------------------------------------------------- stored files

std::string serialize_file_version_index_pretty(const FileVersionIndex& index) {
  return json::to_pretty(index);
}

Result<FileVersionIndex> deserialize_file_version_index(std::string_view text) {
  return json::from_text<FileVersionIndex>(text);
}

std::string serialize_named_versions_index_pretty(const NamedVersionsIndex& index) {
  return json::to_pretty(index);
}

Result<NamedVersionsIndex> deserialize_named_versions_index(std::string_view text) {
  return json::from_text<NamedVersionsIndex>(text);
}

std::string serialize_activity_feed_pretty(const ActivityFeed& feed) { return json::to_pretty(feed); }

Result<ActivityFeed> deserialize_activity_feed(std::string_view text) {
  return json::from_text<ActivityFeed>(text);
}

// Reads a single version outside its index; the named version and activity event readers below do
// the same for their types.
Result<FileVersion> deserialize_file_version(std::string_view text) {
  return json::from_text<FileVersion>(text);
}

Result<NamedVersion> deserialize_named_version(std::string_view text) {
  return json::from_text<NamedVersion>(text);
}

Result<ActivityEvent> deserialize_activity_event(std::string_view text) {
  return json::from_text<ActivityEvent>(text);
}

// Goes through read_json above, so {"type":"system"} is complete by itself, while the other two
// tags also bring an id and a name.
Result<VersionSource> deserialize_version_source(std::string_view text) {
  return json::from_text<VersionSource>(text);
}

Result<VersionTrigger> deserialize_version_trigger(std::string_view text) {
  return json::from_text<VersionTrigger>(text);
}

Result<ActivityType> deserialize_activity_type(std::string_view text) {
  return json::from_text<ActivityType>(text);
}

Result<std::vector<FileVersion>> deserialize_file_version_list(std::string_view text) {
  return json::from_text<std::vector<FileVersion>>(text);
}

Result<std::vector<NamedVersion>> deserialize_named_version_list(std::string_view text) {
  return json::from_text<std::vector<NamedVersion>>(text);
}

Result<std::vector<ActivityEvent>> deserialize_activity_event_list(std::string_view text) {
  return json::from_text<std::vector<ActivityEvent>>(text);
}

// ---------------------------------------------------------------- writers

std::string serialize_file_version_compact(const FileVersion& version) {
  return json::to_compact(version);
}

std::string serialize_named_version(const NamedVersion& named) { return json::to_compact(named); }

std::string serialize_named_version_pretty(const NamedVersion& named) { return json::to_pretty(named); }

std::string serialize_activity_event(const ActivityEvent& event) { return json::to_compact(event); }

std::string serialize_activity_event_pretty(const ActivityEvent& event) {
  return json::to_pretty(event);
}

// Uses write_json above, so a system source comes out as {"type":"system"}.
std::string serialize_version_source(const VersionSource& source) { return json::to_compact(source); }

std::string serialize_file_version_list(const std::vector<FileVersion>& versions) {
  return json::to_compact(versions);
}

// Passes the optional on whole, so callers with no version to report need no branch of their own.
std::string serialize_optional_file_version(const std::optional<FileVersion>& version) {
  return json::to_compact(version);
}

std::string serialize_named_version_list(const std::vector<NamedVersion>& named) {
  return json::to_compact(named);
}

std::string serialize_activity_event_list(const std::vector<ActivityEvent>& events) {
  return json::to_compact(events);
}

// Stats, working changes and prune results are written only, in compact form; there is no matching
// reader among the functions above.
std::string serialize_version_stats(const VersionStats& stats) { return json::to_compact(stats); }

std::string serialize_working_changes(const WorkingChanges& changes) {
  return json::to_compact(changes);
}

std::string serialize_version_prune_result(const VersionPruneResult& result) {
  return json::to_compact(result);
}

}  // namespace velna
