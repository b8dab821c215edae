#pragma once
// The update service's manifest (read only) and the reply of the update
// check. Manifest members may come in any order; unknown ones are ignored
// and a member given twice makes the manifest invalid.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "records/json/codec.hpp"

namespace velna {

struct DownloadInfo {
  std::string url;
  std::optional<std::uint64_t> size;
};

struct VersionManifest {
  std::string version;       // semantic-version text
  std::string published_at;  // read, not interpreted
  std::map<std::string, DownloadInfo> downloads;  // platform key -> download; a repeated key: the later wins
  std::optional<std::string> release_notes_url;
  std::optional<std::string> min_supported_version;  // read, not used
  std::optional<std::string> release_notes;
};

struct UpdateCheckResult {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> download_url;
  std::optional<std::uint64_t> download_size;
  std::optional<std::string> release_notes;
  std::optional<std::string> release_notes_url;
};

constexpr auto json_desc(json::Type<DownloadInfo>) {
  using json::field;
  return json::record<DownloadInfo>("DownloadInfo", field("url", &DownloadInfo::url),
                                    field("size", &DownloadInfo::size));
}

constexpr auto json_desc(json::Type<VersionManifest>) {
  using json::field;
  using M = VersionManifest;
  return json::record<M>("VersionManifest", field("version", &M::version), field("published_at", &M::published_at),
                         field("downloads", &M::downloads), field("release_notes_url", &M::release_notes_url),
                         field("min_supported_version", &M::min_supported_version),
                         field("release_notes", &M::release_notes));
}

constexpr auto json_desc(json::Type<UpdateCheckResult>) {
  using json::field;
  using R = UpdateCheckResult;
  return json::record<R>("UpdateCheckResult", field("update_available", &R::update_available),
                         field("current_version", &R::current_version), field("latest_version", &R::latest_version),
                         field("download_url", &R::download_url), field("download_size", &R::download_size),
                         field("release_notes", &R::release_notes),
                         field("release_notes_url", &R::release_notes_url));
}

}  // namespace velna
