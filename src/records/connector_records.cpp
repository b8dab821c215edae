/*
 * Converts the status records exchanged with the connector to and from JSON, and writes the
 * compatibility verdict. The two status records go through the generic codec by their descriptions
 * in the header. The verdict is a variant with no such description, so write_json spells it out by
 * hand, and there is no reader for it.
 */
#include "records/connector_records.hpp"

namespace velna {
namespace {

void write_tag(json::Writer& w, std::string_view name) {
  w.key("type");
  w.string(name);
}

void write_member(json::Writer& w, std::string_view key, const std::string& value) {
  w.key(key);
  w.string(value);
}

}  // namespace

// An outdated connector gives, for example,
// {"type":"McpOutdated","mcp_version":"1.0.0","min_required":"1.2.0"}. The tag is written before
// the other members in each branch.
void write_json(json::Writer& w, const McpCompatibility& verdict) {
  using C = McpCompatibility;
  w.begin_object();
  if (const auto* v = std::get_if<C::Compatible>(&verdict.verdict)) {
    write_tag(w, "Compatible");
    write_member(w, "mcp_version", v->mcp_version);
  } else if (const auto* v = std::get_if<C::McpOutdated>(&verdict.verdict)) {
    write_tag(w, "McpOutdated");
    write_member(w, "mcp_version", v->mcp_version);
    write_member(w, "min_required", v->min_required);
  } else if (const auto* v = std::get_if<C::DesktopOutdated>(&verdict.verdict)) {
    write_tag(w, "DesktopOutdated");
    write_member(w, "mcp_version", v->mcp_version);
    write_member(w, "min_required", v->min_required);
  } else {
    // Also the fallback: an alternative added to the variant without its own branch above would be
    // written as NotDetected.
    write_tag(w, "NotDetected");
  }
  w.end_object();
}

std::string serialize_mcp_status(const McpStatus& status) { return json::to_compact(status); }
Result<McpStatus> deserialize_mcp_status(std::string_view text) { return json::from_text<McpStatus>(text); }
std::string serialize_mcp_compatibility(const McpCompatibility& verdict) { return json::to_compact(verdict); }

std::string serialize_desktop_status_pretty(const DesktopStatus& status) { return json::to_pretty(status); }
Result<DesktopStatus> deserialize_desktop_status(std::string_view text) {
  return json::from_text<DesktopStatus>(text);
}

}  // namespace velna
