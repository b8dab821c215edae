#pragma once
// The assistant connector's status file, written by the connector into
// ~/.velna/mcp_status.json (older connectors: <root>/.velna_mcp_status.json),
// and the verdict on whether the connector and this application fit
// together. Nothing here reports an error: a missing, damaged or stale file
// is simply no connector.
#include <filesystem>
#include <optional>

#include "records/connector_records.hpp"
#include "records/json/datetime.hpp"
#include "state/app_state.hpp"

namespace velna {

inline constexpr char kMcpStatusFileName[] = "mcp_status.json";
inline constexpr char kLegacyMcpStatusFileName[] = ".velna_mcp_status.json";
// The oldest connector that this application works with.
inline constexpr char kMinConnectorVersion[] = "1.0.4";
inline constexpr std::uint32_t kConnectorProtocol = 1;

// ~/.velna/mcp_status.json, without creating anything; none without a home folder.
std::optional<std::filesystem::path> mcp_status_path();

// Whether a status written at `last_active` (RFC 3339, any offset) counts as
// live at `now`: at most 45 whole seconds old, and at most 5 whole seconds
// ahead (a connector whose clock runs ahead must not look alive forever).
// Text that does not parse is never fresh.
bool connector_status_is_fresh(std::string_view last_active, const DateTime& now);

// The connector's status, or none. Reads ~/.velna/mcp_status.json when it
// exists (and then never the older file). Otherwise, holding the root_path
// lock for the whole step, reads <root>/.velna_mcp_status.json and deletes it
// once it parsed (fresh or not); a file that does not parse stays in place.
std::optional<McpStatus> get_mcp_status(AppState& state);

// Deletes ~/.velna/mcp_status.json when present; every failure is ignored.
// The older file in the project root is left alone.
void clear_mcp_status(AppState& state);

// The verdict on a status (none: NotDetected). Tests in order: protocol
// revision, connector too old, this application too old; a version text that
// does not parse skips its test.
McpCompatibility judge_connector(const std::optional<McpStatus>& status);

// judge_connector(get_mcp_status(state)).
McpCompatibility check_mcp_compatibility(AppState& state);

}  // namespace velna
