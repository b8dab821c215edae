/*
 * Looks up and unpacks the interface's compressed files. serve_interface_path turns a request into
 * candidate paths, and asset_bytes finds and decompresses each in turn until one succeeds. Nothing
 * is cached, so each request decompresses its file anew.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace velna {

const AssetEntry* find_asset_entry(const InterfaceAssets& assets, std::string_view path) {
  // Relies on entries sorted by path: the search gives the first path not less than the one asked
  // for, hence the equality test after it.
  const auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), path,
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == assets.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> asset_bytes(const InterfaceAssets& assets, std::string_view path) {
  const AssetEntry* entry = find_asset_entry(assets, path);
  if (!entry) return std::nullopt;
  // The recorded size serves as both capacity and check: longer output makes the decoder fail, and
  // shorter output fails the size comparison.
  std::string out(entry->original_size, '\0');
  size_t size = out.size();
  const auto r = BrotliDecoderDecompress(entry->size, entry->data, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != entry->original_size) return std::nullopt;
  return out;
}

std::optional<ServedAsset> serve_interface_path(const InterfaceAssets& assets, std::string_view request_path) {
  std::string path(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // "/notes/" tries "/notes", "/notes.html", "/notes/index.html", then "/index.html". An entry
  // that fails to decompress is passed over like a missing one.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (auto bytes = asset_bytes(assets, candidate)) return ServedAsset{candidate, std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view interface_content_type(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

}  // namespace velna
