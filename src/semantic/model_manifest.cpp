// Reading the model's download list and building its addresses.
#include "semantic/model_manifest.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "semantic/model_files.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Only lowercase digits pass: a hash written in capitals is refused here, so the strings kept in a
// manifest have one spelling.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Walks the path one "/" part at a time. The loop runs while start <= size, not <, so that a
// trailing slash is caught: for "a/" the second round starts at 2, finds an empty part and refuses
// the path. For "a" the start moves to 2, past the size of 1, and the walk ends.
bool is_plain_repo_path(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || !std::all_of(part.begin(), part.end(), plain_name_char)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

Result<ModelManifest> parse(const std::string& text) {
  // The false turns exceptions off: broken JSON comes back as a discarded value, which the next
  // line refuses together with arrays and bare values.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("it is not a JSON object");
  ModelManifest m;
  for (auto [key, out] : {std::pair{"repository", &m.repository}, std::pair{"revision", &m.revision},
                          std::pair{"baseUrl", &m.base_url}}) {
    // The contains test must stay first, since operator[] on a const JSON object may not be given
    // an absent key.
    if (!j.contains(key) || !j[key].is_string()) return fail(fmt::format("\"{}\" is missing", key));
    *out = j[key].get<std::string>();
  }
  // The count settles that there is one slash, the path check that neither side of it is empty.
  if (std::count(m.repository.begin(), m.repository.end(), '/') != 1 || !is_plain_repo_path(m.repository)) {
    return fail("\"repository\" is not owner/name");
  }
  if (!is_plain_repo_path(m.revision) || m.revision.find('/') != std::string::npos) {
    return fail("\"revision\" is not a plain name");
  }
  if (!m.base_url.starts_with("https://")) return fail("\"baseUrl\" is not an https address");
  if (!j.contains("files") || !j["files"].is_array()) return fail("\"files\" is missing");
  std::set<std::string> saved;
  for (const auto& f : j["files"]) {
    // A negative or fractional size is not an unsigned number and is refused here, before get
    // could convert it.
    if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("saveAs") ||
        !f["saveAs"].is_string() || !f.contains("size") || !f["size"].is_number_unsigned() || !f.contains("sha256") ||
        !f["sha256"].is_string()) {
      return fail("a file lacks its path, saveAs, size or sha256");
    }
    ModelManifestFile file{f["path"].get<std::string>(), f["saveAs"].get<std::string>(), f["size"].get<std::uint64_t>(),
                           f["sha256"].get<std::string>()};
    if (!is_plain_repo_path(file.path)) return fail(fmt::format("the path {} is not a plain relative path", file.path));
    if (std::find(kModelFiles.begin(), kModelFiles.end(), file.save_as) == kModelFiles.end()) {
      return fail(fmt::format("{} is not a model file name", file.save_as));
    }
    if (!saved.insert(file.save_as).second) return fail(fmt::format("{} is named twice", file.save_as));
    if (file.size == 0 || !is_hex64(file.sha256)) return fail(fmt::format("{} has no usable size or sha256", file.path));
    m.files.push_back(std::move(file));
  }
  // Each name in the set is one of kModelFiles and repeats were refused above, so equal counts
  // mean that no model file is left out.
  if (saved.size() != kModelFiles.size()) return fail("it does not name all five model files");
  return m;
}

}  // namespace

std::uint64_t ModelManifest::total_size() const {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

fs::path model_manifest_path(const fs::path& resource_dir) {
  return resource_dir / "models" / std::string(kModelManifestName);
}

Result<ModelManifest> read_model_manifest(const fs::path& file) {
  auto text = read_utf8_file(file);
  // A failed read is put in the same Result as a failed parse, so both get the message below with
  // the file's path.
  auto m = text ? parse(text->bytes) : Result<ModelManifest>(fail(text.error()));
  if (!m) return fail(fmt::format("The model download list {} is not usable: {}", file.native(), m.error()));
  return m;
}

std::string model_file_url(std::string_view base, const ModelManifest& manifest, const ModelManifestFile& file) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Nothing is percent-encoded: parse let only plain characters and "/" into these three members.
  return fmt::format("{}/{}/resolve/{}/{}", base, manifest.repository, manifest.revision, file.path);
}

std::string url_host(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme + 3);
  // The path is cut off before "@" is looked for, so an "@" in the path is not taken for the end
  // of a user name. The user part goes before the port: in "u:p@h:8443" the first colon belongs to
  // the user part, and cutting there first would leave "u".
  rest = rest.substr(0, std::min(rest.find('/'), rest.size()));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is not cut at the first one.
  if (!rest.starts_with('[')) rest = rest.substr(0, std::min(rest.find(':'), rest.size()));
  return std::string(rest);
}

}  // namespace velna
