/*
 * Answers the page's requests for project files with complete in-memory responses.
 * request_url_path cuts a URL down to its path, still percent-encoded; the two serving functions
 * decode such a path first and run their checks on the decoded text, the same text the file lookup
 * then uses. One takes paths relative to the project root, the other absolute ones. Both work on a
 * copy of the root.
 */
#include "shell/file_schemes.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "encoding/utf8.hpp"
#include "support/text.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/fs_paths.hpp"
#include "support/text.hpp"

namespace velna {
namespace fs = std::filesystem;

namespace {


// The allow-origin header goes on errors too, so a page of another origin can still read the
// status and text.
SchemeResponse not_found(std::string_view error) {
  SchemeResponse r;
  r.status = 404;
  r.headers = {{"Access-Control-Allow-Origin", "*"}};
  r.body = "File not found: " + std::string(error);
  return r;
}

SchemeResponse found(std::string_view content_type, std::string body) {
  SchemeResponse r;
  r.status = 200;
  // Built before the body is moved away below, as the length is taken from it.
  r.headers = {{"Content-Type", std::string(content_type)},
               {"Content-Length", std::to_string(body.size())},
               {"Access-Control-Allow-Origin", "*"}};
  r.body = std::move(body);
  return r;
}

std::string_view extension_of(std::string_view path) {
  // Only the last path component counts: "a.b/file" has no extension, while ".png" gives "png".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Also used for refusals in serve_velna_file, so a refused path reads like a missing file.
const std::string kNotFoundText = os_error_text(ENOENT);

}  // namespace

std::string request_url_path(std::string_view url) {
  std::string_view rest = url;
  const auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return rest.empty() ? std::string("/") : std::string(rest);
}

std::optional<std::string> percent_decode_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while a trailing
    // "%4" stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Checked on the whole result, since the bytes of one character may come from several escapes:
  // "%C3%A9" is valid, "%C3" alone is not.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string_view velna_file_content_type(std::string_view path) {
  const std::string_view ext = extension_of(path);
  if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  return "application/octet-stream";
}

SchemeResponse serve_velna_file(AppState& state, std::string_view request_path) {
  std::string path = percent_decode_utf8(request_path).value_or(std::string());
  // Drops one slash only: "/img/a.png" becomes relative to the project, while "//img/a.png" keeps
  // a slash and is refused below as absolute.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);

  // The root is copied and its lock released before any file work, so a slow
  // read never blocks the commands that need the root.
  const std::optional<std::string> root = root_path_copy(state);
  if (!root) return not_found(kNotFoundText);
  // Read beneath the root by descriptors: a link followed only while it
  // stays inside, whatever changes on the path meanwhile.
  if (!path.empty() && path.front() == '/') return not_found(kNotFoundText);
  // The system's calls end a name at a NUL: the file read would be another than the one named.
  if (path.find('\0') != std::string::npos) return not_found(kNotFoundText);
  auto dir = open_project_dir(*root);
  if (!dir) return not_found(kNotFoundText);
  auto contents = read_whole(*dir, path, Links::Inside);
  // EXDEV gets the missing-file text, so the page cannot tell that case from a plain absence;
  // other errors keep their own text.
  if (!contents.ok()) return not_found(contents.error_code() == EXDEV ? kNotFoundText : contents.error());
  return found(velna_file_content_type(path), std::move(*contents));
}

SchemeResponse serve_asset_file(AppState& state, std::string_view request_path) {
  const std::string path = percent_decode_utf8(request_path).value_or(std::string());
  const std::optional<std::string> root = root_path_copy(state);
  SchemeResponse refused;
  refused.status = 403;
  refused.headers = {{"Access-Control-Allow-Origin", "*"}};
  refused.body = "Asset path is outside the open project";
  // The order matters: the root is tested before it is dereferenced, and emptiness before front(),
  // which needs a character.
  if (!root || path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || !is_within(fs::path(*root), fs::path(path))) return refused;
  const auto resolved = resolved_path(fs::path(path));
  if (!resolved) return refused;

  auto contents = read_whole_file(*resolved);
  if (!contents.ok()) return not_found(contents.error());
  // The type follows the name asked for, not the resolved path whose bytes were read.
  std::string_view type = velna_file_content_type(path);
  const std::string_view ext = extension_of(path);
  // The shared table has no entry for "svg", so serve_velna_file sends such files as
  // application/octet-stream; only this scheme names them as images.
  if (ext == "svg") type = "image/svg+xml";
  return found(type, std::move(contents->bytes));
}

}  // namespace velna
