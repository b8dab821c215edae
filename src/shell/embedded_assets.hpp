#pragma once
// The embedded web interface: the files of dist/, brotli-compressed at build
// time into a constant table sorted by path, and the lookup the window shell
// uses to serve the interface's own origin.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velna {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/app.js"
  const unsigned char* data;  // brotli-compressed bytes
  std::size_t size;
  std::size_t original_size;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct InterfaceAssets {
  std::span<const AssetEntry> entries;  // sorted by path
  // "'sha256-<base64>'" for every script file, added to script-src.
  std::span<const std::string_view> script_hashes;
  std::span<const PageScriptHashes> page_hashes;
};

// The application's interface, generated from dist/ by the build.
const InterfaceAssets& embedded_interface();

// The entry of exactly this path, or null.
const AssetEntry* find_asset_entry(const InterfaceAssets& assets, std::string_view path);

// The decompressed bytes of exactly this path, or none.
std::optional<std::string> asset_bytes(const InterfaceAssets& assets, std::string_view path);

struct ServedAsset {
  std::string path;  // the entry that answered
  std::string bytes;
};

// A request of the interface's own origin: drops one trailing "/", takes an
// empty path as "index.html", then tries the path, the path + ".html", the
// path + "/index.html" and finally "/index.html". None when nothing matches.
std::optional<ServedAsset> serve_interface_path(const InterfaceAssets& assets, std::string_view request_path);

// Content type of an interface file by its extension (for the web view).
std::string_view interface_content_type(std::string_view path);

}  // namespace velna
