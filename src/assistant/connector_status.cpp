// Reading the connector's status file and judging compatibility.
#include "assistant/connector_status.hpp"

#include <mutex>
#include <system_error>

#include "platform/file_read.hpp"
#include "state/data_dirs.hpp"
#include "support/semver.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Turns a status file into an optional record and that record into a verdict. A lookup runs from
// the path through read_status to if_fresh, and judge_connector sees only what survives, so a
// stale status ends as NotDetected whatever versions it names. The file in the user data folder is
// only read here, whereas the one under the project root is consumed by the lookup.
constexpr std::int64_t kFreshSeconds = 45;
constexpr std::int64_t kAheadToleranceSeconds = 5;

std::optional<McpStatus> read_status(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto status = deserialize_mcp_status(text->bytes);
  if (!status) return std::nullopt;
  return std::move(*status);
}

std::optional<McpStatus> if_fresh(std::optional<McpStatus> status) {
  if (status && !connector_status_is_fresh(status->last_active, utc_now())) return std::nullopt;
  return status;
}

// a < b, when both texts parse; none when either does not.
std::optional<bool> ranks_below(std::string_view a, std::string_view b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  return compare_semver(*x, *y) < 0;
}

}  // namespace

std::optional<fs::path> mcp_status_path() {
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kMcpStatusFileName;
}

bool connector_status_is_fresh(std::string_view last_active, const DateTime& now) {
  auto then = parse_rfc3339(last_active);
  if (!then) return false;
  // Nanoseconds apart, wide enough for any year RFC 3339 can write.
  const __int128 diff = (static_cast<__int128>(now.seconds) - then->seconds) * 1'000'000'000 +
                        (static_cast<__int128>(now.nanos) - then->nanos);
  // Truncation widens both limits by just under a second: an age of 45.9 s counts as 45 and is
  // fresh, 46.0 s is not; 5.9 s ahead counts as -5 and is fresh, 6.0 s is not.
  const __int128 age = diff / 1'000'000'000;  // whole seconds, toward zero
  return age <= kFreshSeconds && age >= -kAheadToleranceSeconds;
}

std::optional<McpStatus> get_mcp_status(AppState& state) {
  if (const auto path = mcp_status_path(); path && path_metadata_ok(*path)) return if_fresh(read_status(*path));

  // Taken only when the first file is absent. Holding it through the removal keeps the root from
  // changing under other holders of this lock.
  std::lock_guard lock(state.root_path.mutex);
  if (!state.root_path.value) return std::nullopt;
  const fs::path legacy = fs::path(*state.root_path.value) / kLegacyMcpStatusFileName;
  if (!path_metadata_ok(legacy)) return std::nullopt;
  auto status = read_status(legacy);
  if (!status) return std::nullopt;
  std::error_code ec;
  fs::remove(legacy, ec);  // taken over once read; a failed deletion changes nothing
  // The file is already gone, so a second call finds no status here until a connector writes one
  // again.
  return if_fresh(std::move(status));
}

void clear_mcp_status(AppState&) {
  const auto path = mcp_status_path();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

McpCompatibility judge_connector(const std::optional<McpStatus>& status) {
  using C = McpCompatibility;
  if (!status) return {C::NotDetected{}};
  // Comes first, so version texts are compared only within the same protocol revision.
  if (status->protocol_version != kConnectorProtocol) {
    return {C::DesktopOutdated{status->mcp_version, "newer version"}};
  }
  // Strictly below: "1.0.3" is outdated, "1.0.4" passes.
  if (ranks_below(status->mcp_version, kMinConnectorVersion).value_or(false)) {
    return {C::McpOutdated{status->mcp_version, kMinConnectorVersion}};
  }
  // Here the application's own version is on the left, so being equal to the connector's minimum
  // is enough.
  if (ranks_below(VELNA_VERSION, status->min_desktop_version).value_or(false)) {
    return {C::DesktopOutdated{status->mcp_version, status->min_desktop_version}};
  }
  return {C::Compatible{status->mcp_version}};
}

McpCompatibility check_mcp_compatibility(AppState& state) { return judge_connector(get_mcp_status(state)); }

}  // namespace velna
